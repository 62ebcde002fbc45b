import { useMemo, useState } from 'react';
import { pct } from './results';
import {
  best_point,
  charted_classes,
  low_threshold_warning,
  nothing_kept,
  operating_point,
  pictures_with_mistakes,
  type DetectionImage,
  type DetectionReport,
  type MistakeKind,
} from './detections';
import { useEscape } from '../client/escape';
import { usePicture, usePolledReport, useReportPicture } from './polling';
import { ResultsFrame, ShowMore, Tile, type ResultsDialogProps } from './ResultsDialog';

export interface DetectionResultsProps extends ResultsDialogProps {
  applyConfidence: (c: number) => string;
}

const CARDS = 36;
const SIZE_ROWS: [keyof DetectionReport['sizes'], string][] = [
  ['small', 'small (< 32 px)'],
  ['medium', 'medium'],
  ['large', 'large (≥ 96 px)'],
];

function Boxes({ img, m, big }: { img: DetectionImage; m: number; big?: boolean }) {
  return (
    <svg className="det-boxes" viewBox="0 0 1 1" preserveAspectRatio="none">
      {img.boxes.map((b, i) => (
        <rect key={`l${i}`} className="det-label" x={b.rect.x1} y={b.rect.y1} width={b.rect.x2 - b.rect.x1} height={b.rect.y2 - b.rect.y1} />
      ))}
      {img.predictions
        .filter((p) => p.score >= m)
        .map((p, i) => (
          <g key={`p${i}`}>
            <rect className="det-found" x={p.rect.x1} y={p.rect.y1} width={p.rect.x2 - p.rect.x1} height={p.rect.y2 - p.rect.y1} />
            {big && (
              <text x={p.rect.x1} y={p.rect.y1} fontSize={0.03}>
                {`${p.class} ${p.score.toFixed(2)}`}
              </text>
            )}
          </g>
        ))}
    </svg>
  );
}

function Card({ img, m, load, onOpen }: { img: DetectionImage; m: number; load: (p: string) => Promise<string>; onOpen: () => void }) {
  const url = usePicture(load, img.picture ?? undefined);
  const k = img.mistakes;
  return (
    <button type="button" className="eval-card det-card" onClick={onOpen}>
      {img.picture ? (
        <span className="det-picture">
          {url && <img src={url} alt={img.name} />}
          <Boxes img={img} m={m} />
        </span>
      ) : (
        <span className="muted">no picture (connect frames)</span>
      )}
      <span>
        {k.missed > 0 && <span className="status-critical">{k.missed} missed </span>}
        {k.phantom > 0 && <span className="status-warning">{k.phantom} false </span>}
        {k.wrong_class > 0 && <span className="status-warning">{k.wrong_class} wrong class </span>}
        {k.misplaced > 0 && <span className="muted">{k.misplaced} misplaced</span>}
      </span>
    </button>
  );
}

function BigPicture({ img, m, load, onClose }: { img: DetectionImage; m: number; load: (p: string) => Promise<string>; onClose: () => void }) {
  const url = usePicture(load, img.picture ?? undefined);
  const k = img.mistakes;
  return (
    <div className="eval-picture" onClick={onClose} role="dialog">
      <span className="det-picture big">
        {url && <img src={url} alt={img.name} />}
        <Boxes img={img} m={m} big />
      </span>
      <p>{`${img.name} · ${img.labelled} labelled · missed ${k.missed} · false ${k.phantom} · wrong class ${k.wrong_class} · misplaced ${k.misplaced}`}</p>
    </div>
  );
}

/** The results dialog of an Evaluate Detections block. */
export function DetectionResults(p: DetectionResultsProps) {
  const { report, error } = usePolledReport<DetectionReport>(p.read);
  const [slider, setSlider] = useState<number | null>(null);
  const [kind, setKind] = useState<MistakeKind>('any');
  const [shown, setShown] = useState(CARDS);
  const [open, setOpen] = useState<DetectionImage | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  useEscape(() => (open ? setOpen(null) : p.onClose()));

  const m = slider ?? report?.confidence ?? 0.25;
  const point = useMemo(() => operating_point(report?.f1_curve ?? [], m), [report, m]);
  const charted = useMemo(() => charted_classes(report?.classes ?? []), [report]);
  const mistakes = useMemo(() => pictures_with_mistakes(report?.images ?? [], kind), [report, kind]);
  const load = useReportPicture(p.image, report?.dir);
  const warning = low_threshold_warning(report?.lowest_score);
  const conf = report ? report.confidence.toFixed(2) : '';
  const classes = [...(report?.classes ?? [])].sort((a, b) => (b.ap50 ?? -1) - (a.ap50 ?? -1));
  // Precision says nothing where no box was kept: it shows "–" like the class table.
  const precision = point && !nothing_kept(point) ? pct(point.precision) : pct(null);
  const best = report ? best_point(report) : null;

  return (
    <ResultsFrame
      title={p.title}
      note="Per class in classes.csv in the block's folder"
      onClose={p.onClose}
      over={open && <BigPicture img={open} m={m} load={load} onClose={() => setOpen(null)} />}
    >
      {report && (
        <p className="muted">
          {report.running ? 'Running: updates every 2 s. ' : ''}
          {report.pictures} pictures with labels
          {report.unlabelled > 0 ? ` (${report.unlabelled} without labels left out)` : ''} · labels: {report.truth_from} · IoU {report.iou}
        </p>
      )}
      {error && <p className="error-text">{error}</p>}
      {warning && <p className="warn-text">{warning}</p>}
      {report && report.pictures === 0 && <p className="muted">No pictures with labels yet. Run the graph.</p>}
      {report && report.pictures > 0 && (
        <>
          {point && (
            <div className="eval-tiles">
              <Tile label="mAP50" value={pct(report.map50)} tip="Average precision at IoU 0.5, averaged over classes: the usual single number" />
              <Tile label="mAP50-95" value={pct(report.map)} tip="Average precision averaged over IoU 0.5 to 0.95: also rewards tight boxes" />
              <Tile
                label={`Precision at ${m.toFixed(2)}`}
                value={precision}
                tip={nothing_kept(point) ? `No box reached ${m.toFixed(2)}: nothing was kept to be right or wrong` : 'Of the boxes kept, how many are right'}
              />
              <Tile label={`Recall at ${m.toFixed(2)}`} value={pct(point.recall)} tip="Of the labelled objects, how many were found" />
              <Tile label="F1" value={pct(point.f1)} tip="Balance of precision and recall" />
            </div>
          )}
          <div className="eval-border-row">
            <b>Confidence</b>
            <input type="range" min={0.01} max={0.99} step={0.01} value={m} aria-label="Confidence" onChange={(e) => setSlider(Number(e.target.value))} />
            <span className="mono">{m.toFixed(2)}</span>
            {best && Math.abs(best.confidence - m) > 0.005 && (
              <button type="button" className="ghost small" title="The confidence with the highest F1" onClick={() => setSlider(best.confidence)}>
                Best F1: {best.confidence.toFixed(2)}
              </button>
            )}
            <button type="button" title="Set this on the Detect blocks feeding this one" onClick={() => setMessage(p.applyConfidence(m))}>
              Use this confidence
            </button>
          </div>
          {message && <p className="muted">{message}</p>}
          {point && (
            <p className="muted">
              at {point.confidence.toFixed(2)}: F1 {pct(point.f1)} · precision {precision} · recall {pct(point.recall)}
            </p>
          )}
          <h3>Recall by object size, at {conf}</h3>
          <table className="eval-table">
            <tbody>
              {SIZE_ROWS.map(([key, label]) => {
                const [found, labelled] = report.sizes[key];
                return (
                  <tr key={key}>
                    <td>{label}</td>
                    <td>{labelled === 0 ? 'none' : `${pct(found / labelled)} · ${found}/${labelled}`}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <p className="muted">Small objects are usually the first to be missed: a higher input resolution or tiling helps them.</p>
          {charted.length > 0 && (
            <>
              <h3>Precision–recall by class</h3>
              <p className="muted">Each line is one class at IoU 0.5: further up and right is better. The area under it is the class's AP50.</p>
            </>
          )}
          <table className="eval-table det-classes">
            <thead>
              <tr>
                <th>Class</th>
                <th>Labelled</th>
                <th>Found boxes</th>
                <th>AP50</th>
                <th>AP50-95</th>
                <th title={`At ${conf}`}>Precision</th>
                <th title={`At ${conf}`}>Recall</th>
              </tr>
            </thead>
            <tbody>
              {classes.map((c) => (
                <tr key={c.class}>
                  <td>{c.class}</td>
                  <td>{c.labelled}</td>
                  <td>{c.predicted}</td>
                  <td>{pct(c.ap50)}</td>
                  <td>{pct(c.ap)}</td>
                  <td>{pct(c.precision)}</td>
                  <td>{pct(c.recall)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <h3>Pictures with mistakes</h3>
          <div className="eval-list-controls">
            <select
              aria-label="Mistakes"
              value={kind}
              onChange={(e) => {
                setKind(e.target.value as MistakeKind);
                setShown(CARDS);
              }}
            >
              <option value="any">Any mistake</option>
              <option value="missed">Missed objects</option>
              <option value="phantom">False boxes</option>
              <option value="wrong_class">Wrong class</option>
              <option value="misplaced">Misplaced boxes</option>
            </select>
            <span className="muted">
              {mistakes.length} pictures, worst first · counted at {conf} (the block's setting) · labelled boxes and found (at {m.toFixed(2)})
            </span>
          </div>
          <div className="eval-cards">
            {mistakes.length === 0 && <p className="muted">None.</p>}
            {mistakes.slice(0, shown).map((img) => (
              <Card key={img.name} img={img} m={m} load={load} onOpen={() => setOpen(img)} />
            ))}
          </div>
          <ShowMore total={mistakes.length} shown={shown} page={CARDS} onMore={setShown} />
        </>
      )}
    </ResultsFrame>
  );
}
