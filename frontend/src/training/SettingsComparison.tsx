import { cell_stats, cell_text, comparison_number, type FinishedRun, type SweepAxis } from './comparison';

const W = 420;
const H = 170;
const L = 44;
const R = 12;
const T = 10;
const B = 28;

/** The finished runs of a comparison as a table of cells and a chart of the score per setting. */
export function SettingsComparison(p: { axes: SweepAxis[]; runs: FinishedRun[]; score: string; higherIsBetter: boolean }) {
  const stats = cell_stats(p.runs, p.score);
  const rows = p.axes[0]?.names ?? [];
  const cols = p.axes.length > 1 ? p.axes[1].names : [null];
  const cell = (r: string, c: string | null) => stats.get(JSON.stringify(c === null ? [r] : [r, c]));
  const means = [...stats.values()].map((s) => s.mean);
  const best = means.length ? (p.higherIsBetter ? Math.max(...means) : Math.min(...means)) : null;
  const maxN = Math.max(0, ...[...stats.values()].map((s) => s.n));

  let lo = Infinity;
  let hi = -Infinity;
  for (const s of stats.values()) {
    lo = Math.min(lo, s.mean - s.sd);
    hi = Math.max(hi, s.mean + s.sd);
  }
  if (hi - lo < 1e-9) {
    lo -= 0.5;
    hi += 0.5;
  }
  const xAt = (i: number) => L + (rows.length > 1 ? (i / (rows.length - 1)) * (W - L - R) : 0);
  const yAt = (v: number) => T + (1 - (v - lo) / (hi - lo)) * (H - T - B);
  const chart = rows.length >= 2 && stats.size > 0;

  return (
    <div className="viz comparison">
      <table className="comparison-table">
        <thead>
          <tr>
            <th>
              {p.axes[0]?.label}
              {p.axes.length > 1 && <span className="muted">{` ↓ · ${p.axes[1].label} →`}</span>}
            </th>
            {cols.map((c) => (
              <th key={String(c)}>{c ?? p.score}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r}>
              <th>{r}</th>
              {cols.map((c) => {
                const s = cell(r, c);
                return (
                  <td key={String(c)} className={s && best !== null && s.mean === best ? 'best' : undefined}>
                    {cell_text(s)}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
      <p className="muted">
        {p.score}
        {maxN > 1 ? `, mean ± standard deviation over ${maxN} seeds` : ''}. {p.higherIsBetter ? 'Higher' : 'Lower'} is better; the best is marked.
      </p>
      {chart && (
        <figure className="viz-figure">
          <svg viewBox={`0 0 ${W} ${H}`} role="img" aria-label="Score per setting">
            <line className="viz-baseline" x1={L} x2={W - R} y1={H - B} y2={H - B} />
            {[lo, (lo + hi) / 2, hi].map((v, k) => (
              <text key={k} className="viz-tick" x={L - 4} y={yAt(v) + 3} textAnchor="end">
                {comparison_number(v)}
              </text>
            ))}
            {rows.map((r, i) => (
              <text key={r} className="viz-tick" x={xAt(i)} y={162} textAnchor="middle">
                {r}
              </text>
            ))}
            {cols.map((c, si) => {
              const pts = rows.map((r, i) => [i, cell(r, c)] as const).filter((x) => x[1] !== undefined);
              const style = `s${(si % 4) + 1}`;
              return (
                <g key={String(c)}>
                  {pts.length > 1 && <polyline className={`viz-line ${style}`} points={pts.map(([i, s]) => `${xAt(i)},${yAt(s!.mean)}`).join(' ')} />}
                  {pts.map(([i, s]) => (
                    <g key={i}>
                      {s!.n > 1 && <line className={`viz-line ${style}`} x1={xAt(i)} x2={xAt(i)} y1={yAt(s!.mean - s!.sd)} y2={yAt(s!.mean + s!.sd)} />}
                      <circle className={`viz-marker ${style}`} cx={xAt(i)} cy={yAt(s!.mean)} r={3} />
                    </g>
                  ))}
                </g>
              );
            })}
          </svg>
          {p.axes.length > 1 && (
            <figcaption>
              {cols.map((c, si) => (
                <span key={String(c)} className={`legend s${(si % 4) + 1}`}>
                  {`${p.axes[1].label}: ${c}`}{' '}
                </span>
              ))}
            </figcaption>
          )}
        </figure>
      )}
    </div>
  );
}
