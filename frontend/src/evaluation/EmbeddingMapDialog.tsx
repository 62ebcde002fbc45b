import { useEffect, useRef, useState } from 'react';
import { rejection_text } from '../client/client';
import { useEscape } from '../client/escape';
import { usePicture } from './polling';
import { ResultsFrame } from './ResultsDialog';
import { class_slots, MAP_SIZE, map_xy, possibly_mislabelled, type MapPoint } from './station';
import { count_text } from '../client/display';

export interface EmbeddingMapDialogProps {
  folder: string;
  classes: string[];
  projectPath: string | null;
  map: (args: { folder: string; classes: string[]; projectPath: string | null }, onProgress: (payload: unknown) => void) => Promise<unknown>;
  thumbnail: (path: string, size: number) => Promise<unknown>;
  stop: () => Promise<unknown>;
  onClose: () => void;
}

interface Progress {
  stage?: string;
  done?: number;
  total?: number;
}

const CARDS = 60;

function progress_text(p: Progress | null): [string, number | null] {
  if (!p || p.stage === 'loading') return ['Loading the backbone…', null];
  const frac = p.total ? (p.done ?? 0) / p.total : 0;
  if (p.stage === 'features') return [`Reading pictures: ${p.done ?? 0} of ${p.total ?? 0}`, frac];
  return ['Laying out the map…', frac];
}

/** A legend's dot, drawn by the same rules as the map's dots of its class. */
function LegendDot({ slot, hollow = false }: { slot?: number; hollow?: boolean }) {
  const cls = ['map-key', slot !== undefined ? `s${slot}` : '', hollow ? 'check' : ''].filter(Boolean).join(' ');
  return (
    <svg className="map-legend-dot" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <circle className={cls} cx="6" cy="6" r="4" />
    </svg>
  );
}

function Thumb({ path, size, load }: { path: string; size: number; load: (path: string, size: number) => Promise<unknown> }) {
  const url = usePicture((p) => load(p, size) as Promise<string>, path);
  return <span className="map-thumb">{url && <img src={url} alt="" width={size} />}</span>;
}

/** "Map of the pictures": a classifier folder's pictures placed by the likeness of their features. */
export function EmbeddingMapDialog(p: EmbeddingMapDialogProps) {
  const [points, setPoints] = useState<MapPoint[] | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [hover, setHover] = useState<number | null>(null);
  const [focusSlot, setFocusSlot] = useState<number | null>(null);
  const asked = useRef(false);
  useEscape(p.onClose);

  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    p.map({ folder: p.folder, classes: p.classes, projectPath: p.projectPath }, (payload) => setProgress(payload as Progress)).then(
      (reply) => setPoints(reply as MapPoint[]),
      (e) => setError(rejection_text(e)),
    );
  }, []);

  const { slot, order } = class_slots(points ?? []);
  const others = order.filter(([name]) => slot.get(name) === 0);
  const legend: [number, string, string][] = order
    .filter(([name]) => slot.get(name) !== 0)
    .map(([name, n]) => [slot.get(name)!, name, `${name}: ${count_text(n, 'picture', 'pictures')}`]);
  if (others.length) legend.push([0, `other (${others.length} classes)`, others.map(([name]) => name).join(', ')]);
  const odd = possibly_mislabelled(points ?? []);
  const hovered = hover !== null && points ? points[hover] : null;
  const [text, frac] = progress_text(progress);

  return (
    <ResultsFrame
      title="Map of the pictures"
      className="dialog eval-dialog viz"
      note={points && `${count_text(points.length, 'picture', 'pictures')}${points.length >= 2000 ? ' (sampled evenly)' : ''}`}
      onClose={p.onClose}
    >
      {!points && !error && (
        <div className="map-progress">
          <p>{text}</p>
          <progress value={frac ?? undefined} max={1} />{' '}
          <button type="button" className="ghost" onClick={() => void p.stop()}>
            Stop
          </button>
        </div>
      )}
      {error && <p className="error-text">{error}</p>}
      {points && (
        <>
          <div className="viz-legend">
            {legend.map(([s, label, tip]) => (
              <span
                key={s}
                className={`map-legend-item s${s}`}
                title={tip}
                onMouseEnter={() => setFocusSlot(s)}
                onMouseLeave={() => setFocusSlot(null)}
              >
                <LegendDot slot={s} />
                {label}
              </span>
            ))}
            <span className="muted map-legend-item">
              · <LegendDot hollow />
              hollow: test pictures
            </span>
          </div>
          <div className="map-body">
            <svg viewBox={`0 0 ${MAP_SIZE} ${MAP_SIZE}`} width="100%" role="img" aria-label="Picture map">
              {/* Flagged pictures last, on top: a mislabelled picture lies among the class it looks like. */}
              {points
                .map((pt, i) => [pt, i] as const)
                .sort(([a], [b]) => Number(Boolean(a.neighbours_say)) - Number(Boolean(b.neighbours_say)))
                .map(([pt, i]) => {
                  const [cx, cy] = map_xy(pt.x, pt.y);
                  const s = slot.get(pt.class) ?? 0;
                  const cls = ['map-dot', `s${s}`, pt.check ? 'check' : '', pt.neighbours_say ? 'odd' : '', focusSlot !== null && focusSlot !== s ? 'faded' : '']
                    .filter(Boolean)
                    .join(' ');
                  return <circle key={i} className={cls} cx={cx} cy={cy} r={hover === i ? 6 : 4} data-path={pt.path} onMouseEnter={() => setHover(i)} />;
                })}
            </svg>
            <div className="map-side">
              {hovered ? (
                <div className="map-hovered">
                  <Thumb path={hovered.path} size={260} load={p.thumbnail} />
                  <p>
                    <b>{hovered.class}</b>
                    {hovered.check ? ' · test picture' : ''}
                  </p>
                  <p>
                    {Math.round(hovered.agree * 100)}% of its nearest pictures are {hovered.class}
                    {hovered.neighbours_say ? `; most are ${hovered.neighbours_say}` : ''}
                  </p>
                  <p className="muted">{hovered.path}</p>
                </div>
              ) : (
                <p className="muted">Point at a dot to see its picture.</p>
              )}
            </div>
          </div>
          <h3>Possibly mislabelled ({odd.length})</h3>
          {odd.length === 0 ? (
            <p className="muted">None: every picture sits among its own class.</p>
          ) : (
            <>
              <p className="muted">Pictures whose nearest neighbours are mostly another class. Check them: a wrong label teaches the model the wrong thing.</p>
              <div className="det-gallery">
                {odd.slice(0, CARDS).map((pt) => (
                  <div key={pt.path} className="map-card" onMouseEnter={() => setHover(points.indexOf(pt))}>
                    <Thumb path={pt.path} size={200} load={p.thumbnail} />
                    <span>
                      filed as {pt.class} · looks like {pt.neighbours_say}
                    </span>
                  </div>
                ))}
              </div>
            </>
          )}
        </>
      )}
    </ResultsFrame>
  );
}
