import { useMemo, useState, type ReactNode } from 'react';
import {
  auroc_of_scores,
  best_border,
  border_for_row,
  fails,
  classification_summary,
  disagreements,
  jitter,
  judge_part,
  parts_list,
  pct,
  row_key,
  tally_results,
  true_class,
  type EvaluationReport,
  type EvaluationRow,
  type Judged,
  type Outcome,
  type PartsFilter,
  type PartsSort,
  type BorderSetting,
  type Side,
} from './results';
import { useEscape } from '../client/escape';
import { usePicture, usePolledReport, useReportPicture } from './polling';
import { best_product_borders, border_pairs, border_setting, current_border, per_product_mode, product_counts, product_names } from './products';
import { ProductTable } from './ProductTable';
import { ResultsFrame, ShowMore, Tile, type ResultsDialogProps } from './ResultsDialog';
import { count_text } from '../client/display';

export interface EvaluationResultsProps extends ResultsDialogProps {
  /** Writes the border into the graph; returns the message to show. */
  applyBorder: (border: number) => string;
  /** Writes each product's border into the anomaly model's product set; resolves to the message. */
  applyProductBorders: (borders: [string, number][]) => Promise<string>;
  /** The heat-map check with the defaults of the graph, when they name a model. */
  heatmap?: (close: () => void) => ReactNode;
}

const PAGE = 200;
const NO_BORDERS: Record<string, number> = {};
const W = 720;
const H = 150;
const L = 64;
const R = 12;
const T = 10;
const B = 22;
const PLOT = W - L - R;

function outcome_cell(o: Outcome, fail: boolean | null) {
  switch (o) {
    case 'right':
      return <span className="status-good">✓ right</span>;
    case 'missed':
      return <span className="status-critical">✕ missed</span>;
    case 'false_reject':
      return <span className="status-warning">✕ false reject</span>;
    case 'unknown':
      return <span>{fail ? 'fail' : 'pass'}</span>;
    default:
      return <span>–</span>;
  }
}

function score_text(j: Judged | null | undefined): string {
  return typeof j?.score === 'number' ? j.score.toFixed(3) : '–';
}

function side_text(j: Judged | null | undefined, border: number): string {
  if (!j) return '–';
  if (j.class !== undefined) return `called ${j.class}${typeof j.confidence === 'number' ? ` (${Math.round(j.confidence * 100)}%)` : ''}`;
  const fail = typeof j.score === 'number' ? j.score >= border : j.verdict === 'fail' ? true : j.verdict === 'pass' ? false : null;
  if (fail === null) return '–';
  return `${typeof j.score === 'number' ? `score ${j.score.toFixed(3)} → ` : ''}${fail ? 'fail' : 'pass'}`;
}

function Thumb({ load, picture }: { load: (p: string) => Promise<string>; picture?: string }) {
  const [seen, setSeen] = useState(false);
  const url = usePicture(load, picture, seen);
  return (
    <span
      className="eval-thumb"
      ref={(el) => {
        if (!el || seen) return;
        if (typeof IntersectionObserver === 'undefined') return setSeen(true);
        const io = new IntersectionObserver((entries) => {
          if (entries.some((e) => e.isIntersecting)) {
            setSeen(true);
            io.disconnect();
          }
        });
        io.observe(el);
      }}
    >
    {url && <img src={url} alt="" />}
  </span>
);
}

function PictureView({ row, load, text, onClose }: { row: EvaluationRow; load: (p: string) => Promise<string>; text: string; onClose: () => void }) {
const url = usePicture(load, row.picture);
return (
  <div className="eval-picture" onClick={onClose} role="dialog">
    {row.picture ? url && <img src={url} alt={row.part} /> : <p>No picture kept (connect the block's frames input).</p>}
    <p>{text}</p>
  </div>
);
}

function ScoreStrip({ rows, side, border, onBorder, onPick }: { rows: EvaluationRow[]; side: Side; border: number; onBorder: (b: number) => void; onPick: (r: EvaluationRow) => void }) {
const [drag, setDrag] = useState(false);
const scored = rows.filter((r) => typeof r[side]?.score === 'number');
const lanes = (['good', 'no truth', 'bad'] as const).filter((lane) => scored.some((r) => (r.truth ?? 'no truth') === lane));
const laneY = (lane: string) => T + ((lanes.indexOf(lane as never) + 0.5) * (H - T - B)) / Math.max(lanes.length, 1);
const x = (s: number) => L + PLOT * Math.min(1, Math.max(0, s));
const toBorder = (e: React.PointerEvent<SVGSVGElement>) => {
  const box = e.currentTarget.getBoundingClientRect();
  const ux = ((e.clientX - box.left) / Math.max(box.width, 1)) * W;
  onBorder(Math.round(Math.min(1, Math.max(0, (ux - L) / PLOT)) * 200) / 200);
};
return (
  <svg
    className="eval-strip"
    viewBox={`0 0 ${W} ${H}`}
    onPointerDown={(e) => {
      if ((e.target as Element).tagName === 'circle') return;
      e.currentTarget.setPointerCapture?.(e.pointerId);
      setDrag(true);
      toBorder(e);
    }}
    onPointerMove={(e) => drag && toBorder(e)}
    onPointerUp={() => setDrag(false)}
  >
    <rect className="eval-fail-zone" x={x(border)} y={T} width={L + PLOT - x(border)} height={H - T - B} />
    {[0, 0.25, 0.5, 0.75, 1].map((g) => (
      <g key={g}>
        <line className="eval-grid" x1={x(g)} x2={x(g)} y1={T} y2={H - B} />
        <text x={x(g)} y={H - 6} textAnchor="middle">
          {g.toFixed(2)}
        </text>
      </g>
    ))}
    {lanes.map((lane) => (
      <text key={lane} x={4} y={laneY(lane) + 4}>
        {lane}
      </text>
    ))}
    <line className="eval-border" x1={x(border)} x2={x(border)} y1={T} y2={H - B} />
    <text x={x(border) + 4} y={T + 10}>
      fail →
    </text>
    {scored.map((r) => {
      const o = judge_part(r, side, border);
      const wrong = o === 'missed' || o === 'false_reject';
      const s = r[side]!.score!;
      return (
        <circle
          key={row_key(r)}
          className={`eval-dot ${r.truth ?? 'none'}${wrong ? ' wrong' : ''}`}
          cx={x(s)}
          cy={laneY(r.truth ?? 'no truth') + jitter(r.part)}
          r={wrong ? 5 : 3.5}
          onClick={() => onPick(r)}
        >
          <title>{`${r.part} · ${s.toFixed(3)}${r.truth ? ` · ${r.truth}` : ''}`}</title>
        </circle>
      );
    })}
  </svg>
);
}

function ClassResults({ rows, load, open }: { rows: EvaluationRow[]; load: (p: string) => Promise<string>; open: (r: EvaluationRow) => void }) {
const sum = useMemo(() => classification_summary(rows), [rows]);
const [cell, setCell] = useState<[string, string] | null>(null);
const [shown, setShown] = useState(48);
const used = rows.filter((r) => r.a?.class !== undefined && true_class(r) !== undefined);
const list = cell
  ? used.filter((r) => true_class(r) === cell[0] && r.a!.class === cell[1])
  : used.filter((r) => r.a!.class !== true_class(r)).sort((x, y) => (y.a!.confidence ?? 0) - (x.a!.confidence ?? 0));
const largest = Math.max(1, ...sum.matrix.flat());
const acc = sum.accuracy;
return (
  <>
    <div className="eval-tiles">
      <Tile label="Accuracy" value={pct(acc)} tone={acc === null ? undefined : acc >= 0.98 ? 'good' : acc >= 0.9 ? 'warning' : 'critical'} tip={`${sum.right} of ${count_text(sum.known, 'picture', 'pictures')} with a known class`} />
      <Tile label="Macro F1" value={pct(sum.macro.f1)} tip="F1 averaged over classes, each class counting the same however many pictures it has" />
      <Tile label="Classes" value={String(sum.perClass.length)} />
      <Tile label="Mistakes" value={String(sum.mistakes)} tone={sum.mistakes ? 'critical' : 'good'} tip={sum.unsure ? `${sum.unsure} of them unsure (below the block's Unsure setting)` : undefined} />
    </div>
    <h3>Confusion matrix</h3>
    <p className="muted">Rows: what the picture is. Columns: what the model called it. Click a cell to see its pictures.</p>
    <table className="eval-matrix">
      <thead>
        <tr>
          <th>true ↓ · called →</th>
          {sum.names.map((n) => (
            <th key={n}>{n}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {sum.names.map((t, i) => {
          const rowSum = sum.matrix[i].reduce((s, v) => s + v, 0);
          return (
            <tr key={t}>
              <th>{t}</th>
              {sum.names.map((c, j) => {
                const n = sum.matrix[i][j];
                const shade = Math.max(rowSum ? n / rowSum : 0, n / largest / 4);
                return (
                  <td
                    key={c}
                    className={n ? (i === j ? 'right' : 'wrong') : undefined}
                    style={{ opacity: n ? 0.4 + 0.6 * shade : undefined }}
                    title={`${t} called ${c}: ${n} (${rowSum ? Math.round((n / rowSum) * 100) : 0}% of ${t})`}
                    onClick={() => n && setCell(cell && cell[0] === t && cell[1] === c ? null : [t, c])}
                  >
                    {n || ''}
                  </td>
                );
              })}
            </tr>
          );
        })}
      </tbody>
    </table>
    <h3>Per class</h3>
    <table className="eval-table">
      <thead>
        <tr>
          <th>Class</th>
          <th>Pictures</th>
          <th title="Of the pictures called this class, how many are">Precision</th>
          <th title="Of the pictures of this class, how many were found">Recall</th>
          <th>F1</th>
        </tr>
      </thead>
      <tbody>
        {sum.perClass.map((c) => (
          <tr key={c.name}>
            <td>{c.name}</td>
            <td>{c.pictures}</td>
            <td>{pct(c.precision)}</td>
            <td>{pct(c.recall)}</td>
            <td>{pct(c.f1)}</td>
          </tr>
        ))}
        <tr>
          <td>Macro average</td>
          <td>{sum.known}</td>
          <td>{pct(sum.macro.precision)}</td>
          <td>{pct(sum.macro.recall)}</td>
          <td>{pct(sum.macro.f1)}</td>
        </tr>
      </tbody>
    </table>
    {cell ? (
      <h3>
        {cell[0]} called {cell[1]} <span className="muted">{list.length} pictures</span>{' '}
        <button type="button" className="ghost small" onClick={() => setCell(null)}>
          All mistakes
        </button>
      </h3>
    ) : (
      <h3>
        Mistakes <span className="muted">{list.length}, surest first: confident mistakes are often mislabelled pictures</span>
      </h3>
    )}
    <div className="eval-cards">
      {list.length === 0 && <p className="muted">None.</p>}
      {list.slice(0, shown).map((r) => (
        <button type="button" key={row_key(r)} className="eval-card" onClick={() => open(r)}>
          {r.picture ? <Thumb load={load} picture={r.picture} /> : <span className="muted">no picture</span>}
          <span>
            is {true_class(r)} · called <span className={r.a!.class === true_class(r) ? 'status-good' : 'status-critical'}>{r.a!.class}</span>
          </span>
          {typeof r.a!.confidence === 'number' && <span className="muted">{Math.round(r.a!.confidence * 100)}%</span>}
        </button>
      ))}
    </div>
    <ShowMore total={list.length} shown={shown} page={48} onMore={setShown} />
  </>
);
}

/** The Results dialog of an Evaluate Results block. */
export function EvaluationResults(p: EvaluationResultsProps) {
const { report, error } = usePolledReport<EvaluationReport>(p.read);
const [override, setOverride] = useState<number | null>(null);
const [picked, setPicked] = useState('');
const [own, setOwn] = useState<Record<string, number>>({});
const [heatOpen, setHeatOpen] = useState(false);
const [side, setSide] = useState<Side>('a');
const [filter, setFilter] = useState<PartsFilter>('all');
const [sort, setSort] = useState<PartsSort>('score_desc');
const [shown, setShown] = useState(PAGE);
const [open, setOpen] = useState<EvaluationRow | null>(null);
const [message, setMessage] = useState<string | null>(null);
useEscape(() => (heatOpen ? setHeatOpen(false) : open ? setOpen(null) : p.onClose()));

const allRows = report?.rows ?? [];
const products = useMemo(() => product_names(allRows), [allRows]);
const rows = useMemo(() => (picked === '' ? allRows : allRows.filter((r) => r.product === picked)), [allRows, picked]);
const base = override ?? report?.border ?? 0.5;
const perProduct = per_product_mode(allRows, products);
const ownBorders = perProduct ? own : NO_BORDERS;
const hasOwn = Object.keys(ownBorders).length > 0;
const border = current_border(base, ownBorders, perProduct ? picked : '');
const setting: BorderSetting = useMemo(() => border_setting(base, ownBorders), [base, ownBorders]);
const comparing = !!report?.b_name;
const classRows = allRows.some((r) => r.a?.class !== undefined);
const scored = rows.some((r) => typeof r[side]?.score === 'number');
const withTruth = rows.some((r) => !!r.truth);
const load = useReportPicture(p.image, report?.dir);
const sides: Side[] = comparing ? ['a', 'b'] : ['a'];
const tallies = useMemo(() => sides.map((s) => ({ s, t: tally_results(rows, s, setting), auroc: auroc_of_scores(rows, s) })), [rows, setting, comparing]);
const best = useMemo(() => best_border(rows, side), [rows, side]);
const listed = useMemo(() => parts_list(rows, side, setting, filter, sort), [rows, side, setting, filter, sort]);
const counts = useMemo(() => product_counts(allRows, products, side, setting), [allRows, products, side, setting]);
const count = (f: PartsFilter) => parts_list(rows, side, setting, f, 'order').length;
const nameOf = (s: Side) => (s === 'a' ? report?.a_name || 'A' : report?.b_name || 'B');
const anyScores = allRows.some((r) => typeof r[side]?.score === 'number');
const productBorders = perProduct && anyScores;

// The slider, the strip and "Best" move the picked product's own border in per-product mode.
const moveBorder = (b: number) => (perProduct && picked !== '' ? setOwn({ ...ownBorders, [picked]: b }) : setOverride(b));
const apply = async () => {
  if (!hasOwn) return setMessage(p.applyBorder(border));
  try {
    setMessage(await p.applyProductBorders(border_pairs(products, ownBorders, base)));
  } catch (e) {
    setMessage((e as Error).message);
  }
};

const pictureText = (r: EvaluationRow) => {
  const truthText = classRows ? `is ${r.product ?? r.truth ?? 'unknown'}` : `truth ${r.truth ?? 'unknown'}`;
  const at = border_for_row(setting, r);
  const result = comparing ? `A: ${side_text(r.a, at)} · B: ${side_text(r.b, at)}` : side_text(r.a, at);
  return `${r.part} · ${truthText} · ${result}`;
};

return (
  <ResultsFrame
    title={p.title}
    note="Every part is in results.csv in the block's folder (opens in Excel)"
    onClose={p.onClose}
    over={
      <>
        {open && <PictureView row={open} load={load} text={pictureText(open)} onClose={() => setOpen(null)} />}
        {heatOpen && p.heatmap?.(() => setHeatOpen(false))}
      </>
    }
  >
      {report && (
        <p className="muted">
          {report.running ? 'Running: updates every 2 s. ' : ''}
          {rows.length} parts · truth: {report.truth_from || 'none (set a truth file or a name pattern on the block)'}
          {comparing ? ` · comparing ${nameOf('a')} (A) with ${nameOf('b')} (B)` : ''}
          {p.heatmap && !classRows && (
            <>
              {' '}
              <button
                type="button"
                className="link-button"
                title="Compare the model's heatmaps with the defects drawn in the dataset's masks"
                onClick={() => setHeatOpen(true)}
              >
                ◐ Heatmaps against masks…
              </button>
            </>
          )}
        </p>
      )}
      {error && <p className="error-text">{error}</p>}
      {report && allRows.length === 0 && <p className="muted">No parts yet. Run the graph: the Evaluate Results block writes every verdict here.</p>}
      {allRows.length > 0 && classRows && <ClassResults rows={rows} load={load} open={setOpen} />}
      {allRows.length > 0 && !classRows && (
        <>
          {tallies.map(({ s, t, auroc }) => (
            <div key={s} className="eval-tiles">
              {comparing && <b>{`${s.toUpperCase()} · ${nameOf(s)}`}</b>}
              <Tile label="Parts" value={String(t.parts)} tip={`${t.failed} failed at this border`} />
              {withTruth ? (
                <>
                  <Tile
                    label="Right"
                    value={t.known ? pct(t.right / t.known) : '–'}
                    tone={t.right === t.known ? 'good' : t.right / Math.max(t.known, 1) >= 0.95 ? 'warning' : 'critical'}
                    tip={`${t.right} of ${count_text(t.known, 'part', 'parts')} with a known truth`}
                  />
                  <Tile label="Missed defects" value={String(t.missed)} tone={t.missed ? 'critical' : 'good'} tip="Bad parts that passed: they would reach the customer" />
                  <Tile label="False rejects" value={String(t.falseRejects)} tone={t.falseRejects ? 'warning' : 'good'} tip="Good parts that failed: scrap or re-checking" />
                  <Tile
                    label="Separation (AUROC)"
                    value={auroc === null ? '–' : auroc.toFixed(3)}
                    tip="The chance a bad part scores above a good one. 1.000 = some border gets every part right; it doesn't depend on the border"
                  />
                </>
              ) : (
                <Tile label="Failed" value={String(t.failed)} tip="No truth: set a truth file or a name pattern on the block to count right and wrong" />
              )}
            </div>
          ))}
          {comparing && <p>The models disagree on {disagreements(rows, setting)} parts at this border: filter on “Disagree” to see them.</p>}
          {products.length > 1 && (
            <>
              <ProductTable
                counts={counts}
                picked={picked}
                pick={setPicked}
                recognised={allRows.some((r) => typeof r.recognised === 'string')}
                borders={productBorders ? { own: ownBorders, base } : null}
              />
              {picked !== '' && (
                <p className="muted">
                  Showing only {picked}.{' '}
                  <button type="button" className="link-button" onClick={() => setPicked('')}>
                    Show every product
                  </button>
                </p>
              )}
              {productBorders && (
                <div className="eval-border-row">
                  <button
                    type="button"
                    className="ghost small"
                    title="Give each product the border that gets most of its parts right"
                    onClick={() => setOwn(best_product_borders(allRows, products, side, base))}
                  >
                    Best border for each product
                  </button>
                  {hasOwn && (
                    <button type="button" className="ghost small" title="One border for every product again" onClick={() => setOwn({})}>
                      One border for all
                    </button>
                  )}
                </div>
              )}
            </>
          )}
          <div className="eval-border-row">
            <b>{perProduct && picked !== '' ? `Border for ${picked}` : hasOwn ? 'Base border' : 'Border'}</b>
            {comparing &&
              sides.map((s) => (
                <button key={s} type="button" className={side === s ? 'small' : 'ghost small'} onClick={() => setSide(s)}>
                  Chart {s.toUpperCase()}
                </button>
              ))}
            <input type="range" min={0} max={1} step={0.005} value={border} disabled={!scored} aria-label="Border" onChange={(e) => moveBorder(Number(e.target.value))} />
            <span className="mono">{border.toFixed(3)}</span>
            {override !== null && report && override !== report.border && !(perProduct && picked !== '' && ownBorders[picked] !== undefined) && (
              <button type="button" className="ghost small" title="Back to the border set on the block" onClick={() => setOverride(null)}>
                ↺ {report.border.toFixed(2)}
              </button>
            )}
            {best !== null && Math.abs(best - border) > 0.0005 && (
              <button type="button" className="ghost small" title="The border with the most parts right, in the middle of the gap" onClick={() => moveBorder(best)}>
                Best: {best.toFixed(3)}
              </button>
            )}
            <button
              type="button"
              disabled={!scored}
              title={
                hasOwn
                  ? 'Write each product’s border into the product set, so the next run judges every product by its own'
                  : 'Set this border on the blocks, so the next run judges by it'
              }
              onClick={() => void apply()}
            >
              {hasOwn ? 'Use these borders' : 'Use this border'}
            </button>
          </div>
          {message && <p className="muted">{message}</p>}
          {scored ? (
            <>
              <ScoreStrip rows={rows} side={side} border={border} onBorder={moveBorder} onPick={setOpen} />
              {hasOwn && picked === '' && (
                <p className="muted">Each product has its own border: pick a product above to see and move its line. Parts are judged by their product’s border.</p>
              )}
              <p className="muted">good · bad · ◯ ringed = on the wrong side · drag the line or click the chart to move the border · click a dot for its picture</p>
            </>
          ) : (
            <p className="muted">
              These verdicts have no scores (Pass / Fail sends only pass or fail), so the border can't move them. Connect Anomaly Detection's events to try borders.
            </p>
          )}
          <h3>Parts</h3>
          <div className="eval-list-controls">
            <select
              aria-label="Filter"
              value={filter}
              onChange={(e) => {
                setFilter(e.target.value as PartsFilter);
                setShown(PAGE);
              }}
            >
              <option value="all">All ({rows.length})</option>
              <option value="wrong">Wrong ({count('wrong')})</option>
              {scored && <option value="near">Near the border (±0.1)</option>}
              {comparing && <option value="disagree">Disagree ({count('disagree')})</option>}
              {rows.some((r) => !r.truth) && <option value="unknown">No truth ({count('unknown')})</option>}
            </select>
            <select aria-label="Sort" value={sort} onChange={(e) => setSort(e.target.value as PartsSort)}>
              <option value="score_desc">Score, highest first</option>
              <option value="score_asc">Score, lowest first</option>
              <option value="name">Name</option>
              <option value="order">As they came</option>
            </select>
            <span className="muted">{listed.length} shown</span>
          </div>
          <table className="eval-table eval-parts">
            <thead>
              <tr>
                <th />
                <th>Part</th>
                <th>Truth</th>
                <th>{comparing ? 'A score' : 'Score'}</th>
                <th>{comparing ? 'A' : 'Result'}</th>
                {comparing && <th>B score</th>}
                {comparing && <th>B</th>}
              </tr>
            </thead>
            <tbody>
              {listed.slice(0, shown).map((r) => (
                <tr key={row_key(r)} title="Show the picture" onClick={() => setOpen(r)}>
                  <td>{r.picture && <Thumb load={load} picture={r.picture} />}</td>
                  <td>{r.part}</td>
                  <td>{r.truth ?? '–'}</td>
                  <td>{score_text(r.a)}</td>
                  <td>{outcome_cell(judge_part(r, 'a', border_for_row(setting, r)), fails(r.a, border_for_row(setting, r)))}</td>
                  {comparing && <td>{score_text(r.b)}</td>}
                  {comparing && <td>{outcome_cell(judge_part(r, 'b', border_for_row(setting, r)), fails(r.b, border_for_row(setting, r)))}</td>}
                </tr>
              ))}
            </tbody>
          </table>
          <ShowMore total={listed.length} shown={shown} page={PAGE} onMore={setShown} />
        </>
      )}
    </ResultsFrame>
  );
}
