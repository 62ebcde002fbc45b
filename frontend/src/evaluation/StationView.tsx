import { useEffect, useRef, useState } from 'react';
import { rejection_text } from '../client/client';
import { useEscape } from '../client/escape';
import { usePicture } from './polling';
import { ResultsFrame } from './ResultsDialog';
import { clock_of, hour_window, pass_tone, pct1, scale_ticks, type StationRow, type StationSummary, type Tone } from './station';

export interface StationViewProps {
  title: string;
  folder: string;
  projectPath: string | null;
  summary: (folder: string, projectPath: string | null, date: string | null) => Promise<unknown>;
  image: (dir: string, image: string) => Promise<unknown>;
  onClose: () => void;
}

const TODAY = '';
const CW = 520;
const CH = 150;
const CL = 34;
const CB = 20;
const CT = 8;
const grouped = (n: number) => n.toLocaleString();

function Tile({ label, value, tone, tip }: { label: string; value: string; tone?: Tone; tip?: string }) {
  return (
    <div className={`station-tile${tone ? ` status-${tone}` : ''}`} title={tip}>
      <span>{label}</span>
      <strong>{value}</strong>
    </div>
  );
}

function HourChart({ hours }: { hours: StationSummary['hours'] }) {
  const [tip, setTip] = useState<string | null>(null);
  const window = hour_window(hours);
  if (!window) return null;
  const shown = hours.filter((h) => h.hour >= window[0] && h.hour <= window[1]);
  const col = (CW - CL) / shown.length;
  const bar = Math.min(28, 0.7 * col);
  const top = Math.max(1, ...shown.map((h) => h.passed + h.failed));
  const plot = CH - CB - CT;
  const y = (v: number) => CT + plot - (v / top) * plot;
  return (
    <div>
      <h3>Parts per hour</h3>
      <svg className="hour-chart" viewBox={`0 0 ${CW} ${CH}`} width="100%" role="img" aria-label="Parts per hour">
        {scale_ticks(top).map((t) => (
          <g key={t}>
            <line className="chart-grid" x1={CL} x2={CW} y1={y(t)} y2={y(t)} />
            <text className="chart-axis" x={CL - 4} y={y(t) + 3} textAnchor="end">
              {t}
            </text>
          </g>
        ))}
        {shown.map((h, i) => {
          const cx = CL + col * i + col / 2;
          const hh = String(h.hour).padStart(2, '0');
          const passH = (h.passed / top) * plot;
          const gap = h.passed > 0 && h.failed > 0 ? 2 : 0;
          const failH = h.failed > 0 ? Math.max(1, (h.failed / top) * plot - gap) : 0;
          const text = `${hh}:00 · ${h.passed} passed · ${h.failed} rejected (${pct1(h.failed, h.passed + h.failed)})`;
          return (
            <g key={h.hour} onMouseEnter={() => setTip(text)} onMouseLeave={() => setTip(null)}>
              <title>{text}</title>
              <rect className="hit" x={CL + col * i} y={CT} width={col} height={plot} />
              {h.passed > 0 && <rect className="pass" x={cx - bar / 2} y={CT + plot - passH} width={bar} height={passH} rx={h.failed === 0 ? 3 : 0} />}
              {h.failed > 0 && <rect className="fail" x={cx - bar / 2} y={CT + plot - passH - gap - failH} width={bar} height={failH} rx={3} />}
              <text className="chart-axis" x={cx} y={CH - 6} textAnchor="middle">
                {hh}
              </text>
            </g>
          );
        })}
      </svg>
      <div className="chart-legend muted">
        <span className="swatch pass" /> Passed <span className="swatch fail" /> Rejected {tip && <span>· {tip}</span>}
      </div>
    </div>
  );
}

function RejectTile({ row, load, open }: { row: StationRow; load: (image: string) => Promise<string>; open: () => void }) {
  const [seen, setSeen] = useState(false);
  const url = usePicture(load, row.image ?? undefined, seen);
  const ref = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el || seen || !row.image) return;
    if (typeof IntersectionObserver === 'undefined') return setSeen(true);
    const io = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && setSeen(true));
    io.observe(el);
    return () => io.disconnect();
  }, [seen, row.image]);
  return (
    <button ref={ref} type="button" className="station-reject ghost" disabled={!row.image} title={row.image ? 'Show larger' : 'No picture kept'} onClick={open}>
      <span className="station-reject-picture">{url && <img src={url} alt={row.part} />}</span>
      <span>
        {row.part} · {clock_of(row.time)}
      </span>
      <span className="muted">{row.labels.length ? row.labels.join(', ') : 'anomaly'}</span>
    </button>
  );
}

function LargePicture({ row, load, onClose }: { row: StationRow; load: (image: string) => Promise<string>; onClose: () => void }) {
  const url = usePicture(load, row.image ?? undefined);
  const score = typeof row.worst_score === 'number' ? row.worst_score.toFixed(2) : '–';
  return (
    <div className="station-picture" onClick={onClose} role="dialog" aria-label="Reject picture">
      <div>
        {url && <img src={url} alt={row.part} />}
        <p>
          {row.part} · {row.time.replace('T', ' ').slice(0, 19)} · {row.labels.length ? row.labels.join(', ') : 'anomaly'} · score {score}
        </p>
      </div>
    </div>
  );
}

/** The line operator's page of an Inspection Log block: a day's parts at a glance. */
export function StationView(p: StationViewProps) {
  const [day, setDay] = useState(TODAY);
  const [summary, setSummary] = useState<StationSummary | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [large, setLarge] = useState<StationRow | null>(null);
  const read = useRef(p.summary);
  read.current = p.summary;
  useEscape(() => (large ? setLarge(null) : p.onClose()));

  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const once = async () => {
      try {
        const s = (await read.current(p.folder, p.projectPath, day === TODAY ? null : day)) as StationSummary;
        if (!alive) return;
        setSummary(s);
        setError(null);
      } catch (e) {
        if (alive) setError(rejection_text(e));
      }
      if (alive && day === TODAY) timer = setTimeout(() => void once(), 2000);
    };
    void once();
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
    };
  }, [day, p.folder, p.projectPath]);

  const load = (image: string) => p.image(summary?.dir ?? '', image) as Promise<string>;
  const today = day === TODAY;
  const days = (summary?.days ?? []).filter((d) => !(today && d === summary?.date));
  const s = summary;
  return (
    <ResultsFrame
      title={p.title}
      note={`Every part is in ${s ? `inspection-${s.date}.csv` : "the day's CSV file"} (opens in Excel)`}
      onClose={p.onClose}
      over={large && <LargePicture row={large} load={load} onClose={() => setLarge(null)} />}
    >
      <div className="station-header">
        <select aria-label="Day" value={day} onChange={(e) => setDay(e.target.value)}>
          <option value={TODAY}>Today (live)</option>
          {days.map((d) => (
            <option key={d} value={d}>
              {d}
            </option>
          ))}
        </select>{' '}
        {s && <b>{s.date}</b>}{' '}
        {s?.last && (
          <span>
            Last part {s.last.part} at {clock_of(s.last.time)}:{' '}
            {s.last.verdict === 'fail' ? <b className="status-critical">✕ FAIL</b> : <b className="status-good">✓ PASS</b>}
          </span>
        )}
      </div>
      {s && <p className="muted">{s.dir}</p>}
      {error && <p className="error-text">{error}</p>}
      {s && s.total === 0 && <p className="muted">No parts {today ? 'yet today' : 'that day'}. Run the graph: the Inspection Log block writes every verdict here.</p>}
      {s && s.total > 0 && (
        <>
          <div className="station-tiles">
            <Tile label="Parts" value={grouped(s.total)} />
            <Tile label="Pass rate" value={pct1(s.passed, s.total)} tone={pass_tone(s.passed, s.total)} />
            <Tile label="Rejected" value={grouped(s.failed)} tone={s.failed > 0 ? 'critical' : undefined} />
            <Tile
              label="Last 100 parts"
              value={s.recent_pass_rate === null ? '–' : `${(s.recent_pass_rate * 100).toFixed(1)}%`}
              tip="Pass rate of the latest parts: shows a problem starting before the day's total moves"
            />
          </div>
          <div className="station-charts">
            <HourChart hours={s.hours} />
            <div>
              <h3>Defects</h3>
              {s.defects.length === 0 ? (
                <p className="muted">None.</p>
              ) : (
                <table className="defect-bars">
                  <tbody>
                    {s.defects.slice(0, 8).map(([label, count]) => (
                      <tr key={label}>
                        <td>{label}</td>
                        <td>
                          <span className="defect-bar" style={{ width: `${(100 * count) / Math.max(...s.defects.map((d) => d[1]))}px` }} />
                        </td>
                        <td className="num">{count}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </div>
          </div>
          <h3>Latest rejects</h3>
          {s.rejects.length === 0 ? (
            <p className="muted">No rejects.</p>
          ) : (
            <div className="station-rejects">
              {s.rejects.map((r, i) => (
                <RejectTile key={`${r.time}-${r.part}-${i}`} row={r} load={load} open={() => setLarge(r)} />
              ))}
            </div>
          )}
        </>
      )}
    </ResultsFrame>
  );
}
