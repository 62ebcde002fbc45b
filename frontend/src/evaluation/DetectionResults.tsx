import { useMemo, useState } from 'react';
import { pct } from './results';
import {
  charted_classes,
  low_threshold_warning,
  operating_point,
  pictures_with_mistakes,
  type DetectionImage,
  type DetectionReport,
  type MistakeKind,
} from './detections';
import { useEscape, usePicture, usePolledReport } from './polling';

export interface DetectionResultsProps {
  title: string;
  read: () => Promise<unknown>;
  image: (dir: string, picture: string) => Promise<string>;
  applyConfidence: (c: number) => string;
  onClose: () => void;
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
  const load = useMemo(() => (pic: string) => p.image(report?.dir ?? '', pic), [p, report?.dir]);
  const warning = low_threshold_warning(report?.lowest_score);
  const conf = report ? report.confidence.toFixed(2) : '';
  const classes = [...(report?.classes ?? [])].sort((a, b) => (b.ap50 ?? -1) - (a.ap50 ?? -1));

  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && p.onClose()}>
      <div className="dialog eval-dialog" role="dialog" aria-label={p.title}>
        <h2>{p.title}</h2>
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
                <div className="eval-tile" title="Average precision at IoU 0.5, averaged over classes: the usual single number">
                  <div className="muted">mAP50</div>
                  <b>{pct(report.map50)}</b>
                </div>
                <div className="eval-tile" title="Average precision averaged over IoU 0.5 to 0.95: also rewards tight boxes">
                  <div className="muted">mAP50-95</div>
                  <b>{pct(report.map)}</b>
                </div>
                <div className="eval-tile" title="Of the boxes kept, how many are right">
                  <div className="muted">Precision at {m.toFixed(2)}</div>
                  <b>{pct(point.precision)}</b>
                </div>
                <div className="eval-tile" title="Of the labelled objects, how many were found">
                  <div className="muted">Recall at {m.toFixed(2)}</div>
                  <b>{pct(point.recall)}</b>
                </div>
                <div className="eval-tile" title="Balance of precision and recall">
                  <div className="muted">F1</div>
                  <b>{pct(point.f1)}</b>
                </div>
              </div>
            )}
            <div className="eval-border-row">
              <b>Confidence</b>
              <input type="range" min={0.01} max={0.99} step={0.01} value={m} aria-label="Confidence" onChange={(e) => setSlider(Number(e.target.value))} />
              <span className="mono">{m.toFixed(2)}</span>
              {report.best && Math.abs(report.best.confidence - m) > 0.005 && (
                <button type="button" className="ghost small" title="The confidence with the highest F1" onClick={() => setSlider(report.best!.confidence)}>
                  Best F1: {report.best.confidence.toFixed(2)}
                </button>
              )}
              <button type="button" title="Set this on the Detect blocks feeding this one" onClick={() => setMessage(p.applyConfidence(m))}>
                Use this confidence
              </button>
            </div>
            {message && <p className="muted">{message}</p>}
            {point && (
              <p className="muted">
                at {point.confidence.toFixed(2)}: F1 {pct(point.f1)} · precision {pct(point.precision)} · recall {pct(point.recall)}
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
            {mistakes.length > shown && (
              <button type="button" className="ghost" onClick={() => setShown(shown + CARDS)}>
                Show {Math.min(CARDS, mistakes.length - shown)} more
              </button>
            )}
          </>
        )}
        <div className="dialog-actions">
          <span className="muted">Per class in classes.csv in the block's folder</span>
          <span className="spacer" />
          <button type="button" onClick={p.onClose}>
            Close
          </button>
        </div>
        {open && <BigPicture img={open} m={m} load={load} onClose={() => setOpen(null)} />}
      </div>
    </div>
  );
}
