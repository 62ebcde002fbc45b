import { useEffect, useRef, useState, type PointerEvent } from 'react';
import { useEscape } from '../client/escape';
import { is_text_field } from '../editor/shortcuts';
import { parse_shape_text, print_shape_text, shape_problem, side_marks, type Point, type ShapeKind } from './shape_text';

/** Reply of "grab_frame". */
export interface GrabbedFrame {
  image: string;
  width: number;
  height: number;
  from: string;
  at_seconds: number | null;
}

interface Props {
  shape: ShapeKind;
  title: string;
  text: string;
  picture: (atSeconds: number) => Promise<GrabbedFrame>;
  onSave: (text: string) => void;
  onClose: () => void;
}

const ZONE_HELP =
  'Click to add corners, drag to move them, right-click a corner to delete it. An object is inside when its anchor point (by default the bottom centre of its box, where a person stands) is in the area.';
const LINE_HELP =
  'Click the start and the end of the line, drag to adjust. Crossings are counted from side A to side B and back; Swap reverses them.';
const READY = 'Ready: Save (Enter) or keep adjusting. Backspace removes the last point.';

/** The moment field's text as whole seconds from 0. */
export function moment_seconds(text: string): number {
  const n = Number(text.trim());
  return text.trim() === '' || !Number.isFinite(n) || n < 0 ? 0 : Math.floor(n);
}

export function ShapeEditor({ shape, title, text, picture, onSave, onClose }: Props) {
  const [points, setPoints] = useState<Point[]>(() => parse_shape_text(text));
  const [frame, setFrame] = useState<GrabbedFrame | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [moment, setMoment] = useState('0');
  const [loading, setLoading] = useState(false);
  const [dragging, setDragging] = useState<number | null>(null);
  const stage = useRef<HTMLDivElement>(null);
  const request = useRef(0);
  const open = useRef(true);

  const problem = shape_problem(shape, points);
  const valid = problem === undefined;
  const aspect = frame && frame.width > 0 && frame.height > 0 ? frame.width / frame.height : 16 / 9;

  const fetchPicture = (seconds: number) => {
    const mine = ++request.current;
    setLoading(true);
    setError(null);
    picture(seconds).then(
      (reply) => {
        if (!open.current || mine !== request.current) return;
        setFrame(reply);
        setLoading(false);
      },
      (e: unknown) => {
        if (!open.current || mine !== request.current) return;
        setError(e instanceof Error ? e.message : String(e));
        setLoading(false);
      },
    );
  };

  // The picture for moment 0 on opening; answers after closing are ignored.
  useEffect(() => {
    open.current = true;
    fetchPicture(0);
    return () => {
      open.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const latest = useRef(points);
  latest.current = points;
  const save = () => {
    if (shape_problem(shape, latest.current) === undefined) onSave(print_shape_text(latest.current));
  };
  const keyActions = useRef({ save, onClose });
  keyActions.current = { save, onClose };

  useEscape(() => keyActions.current.onClose());

  // Taken before anything else sees them: the canvas and the editor's shortcuts stay out.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      let take: (() => void) | undefined;
      if (!is_text_field(e.target)) {
        if (e.key === 'Enter') take = keyActions.current.save;
        else if (e.key === 'Backspace' || e.key === 'Delete') take = () => setPoints((p) => p.slice(0, -1));
      }
      if (!take) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      take();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  const at = (e: PointerEvent): Point => {
    const r = stage.current!.getBoundingClientRect();
    const hold = (v: number) => Math.min(1, Math.max(0, v));
    return [hold((e.clientX - r.left) / (r.width || 1)), hold((e.clientY - r.top) / (r.height || 1))];
  };

  const pointIndex = (e: PointerEvent): number | undefined => {
    const index = (e.target as Element).getAttribute?.('data-point');
    return index === null || index === undefined ? undefined : Number(index);
  };

  const onDown = (e: PointerEvent) => {
    const hit = pointIndex(e);
    if (hit !== undefined) {
      if (e.button === 2) return;
      e.preventDefault();
      stage.current?.setPointerCapture?.(e.pointerId);
      setDragging(hit);
      return;
    }
    if (e.button !== 0) return;
    e.preventDefault();
    const p = at(e);
    stage.current?.setPointerCapture?.(e.pointerId);
    if (shape === 'line' && points.length === 2) {
      setPoints([p]);
      setDragging(0);
    } else {
      setPoints([...points, p]);
      setDragging(points.length);
    }
  };

  const onMove = (e: PointerEvent) => {
    if (dragging === null) return;
    const p = at(e);
    setPoints((list) => list.map((q, i) => (i === dragging ? p : q)));
  };

  const onContextMenu = (e: React.MouseEvent) => {
    e.preventDefault();
    const index = (e.target as Element).getAttribute?.('data-point');
    if (index !== null && index !== undefined) setPoints((list) => list.filter((_, i) => i !== Number(index)));
  };

  const u = (p: Point): [number, number] => [p[0] * aspect, p[1]];
  const marks = shape === 'line' && points.length === 2 ? side_marks(points[0], points[1], aspect) : undefined;
  const placeholder = error !== null ? `No picture: ${error}` : !frame && loading ? 'Getting a picture from the camera…' : null;

  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog shape-dialog" role="dialog" aria-modal="true" aria-labelledby="shape-title">
        <h2 id="shape-title">{title}</h2>
        <p className="muted">{shape === 'line' ? LINE_HELP : ZONE_HELP}</p>
        <div
          ref={stage}
          className="shape-stage"
          style={{ aspectRatio: `${aspect}`, ['--aspect' as string]: aspect }}
          onPointerDown={onDown}
          onPointerMove={onMove}
          onPointerUp={() => setDragging(null)}
          onPointerCancel={() => setDragging(null)}
          onContextMenu={onContextMenu}
          data-testid="shape-stage"
        >
          {frame && error === null && (
            <img src={frame.image} alt={`Frame from ${frame.from}`} className={loading ? 'loading' : undefined} draggable={false} />
          )}
          {placeholder !== null && <div className="shape-placeholder">{placeholder}</div>}
          <svg viewBox={`0 0 ${aspect} 1`} preserveAspectRatio="none">
            {shape === 'polygon' && points.length >= 2 && (
              <polygon className="shape-area" points={points.map((p) => u(p).join(',')).join(' ')} vectorEffect="non-scaling-stroke" />
            )}
            {shape === 'line' && points.length === 2 && (
              <line
                className="shape-line"
                x1={u(points[0])[0]}
                y1={points[0][1]}
                x2={u(points[1])[0]}
                y2={points[1][1]}
                vectorEffect="non-scaling-stroke"
              />
            )}
            {marks && (
              <>
                <text className="shape-side" x={marks.a[0]} y={marks.a[1]} fontSize={0.05} textAnchor="middle" dominantBaseline="middle">
                  A
                </text>
                <text className="shape-side" x={marks.b[0]} y={marks.b[1]} fontSize={0.05} textAnchor="middle" dominantBaseline="middle">
                  B
                </text>
              </>
            )}
            {points.map((p, i) => (
              <g key={i}>
                <circle className="shape-point" cx={u(p)[0]} cy={p[1]} r={0.012} data-point={i} vectorEffect="non-scaling-stroke" />
                {shape === 'line' && (
                  <text className="shape-index" x={u(p)[0]} y={p[1] - 0.024} fontSize={0.035} textAnchor="middle">
                    {i + 1}
                  </text>
                )}
              </g>
            ))}
          </svg>
        </div>
        <div className="shape-footer">
          <span className="mono">{points.length > 0 ? print_shape_text(points) : 'no points yet'}</span>
          {frame && (
            <span className="muted">
              picture from {frame.from} · {frame.width}×{frame.height}
              {frame.at_seconds !== null && frame.at_seconds !== undefined ? ` · at ${frame.at_seconds.toFixed(1)} s` : ''}
            </span>
          )}
          <form
            className="shape-at"
            title="For video files: which moment of the video to draw on"
            onSubmit={(e) => {
              e.preventDefault();
              fetchPicture(moment_seconds(moment));
            }}
          >
            Picture at{' '}
            <input type="number" min={0} step={1} value={moment} aria-label="Picture at" onChange={(e) => setMoment(e.target.value)} /> s{' '}
            <button type="submit" className="ghost small" disabled={loading}>
              {loading ? 'Loading…' : '↻ Show'}
            </button>
          </form>
        </div>
        <p className={valid ? 'muted' : 'warn-text'}>{problem ?? READY}</p>
        <div className="dialog-actions">
          {shape === 'line' && (
            <button type="button" className="ghost spacer" disabled={points.length !== 2} onClick={() => setPoints([...points].reverse())}>
              ⇄ Swap A/B
            </button>
          )}
          <button type="button" className="ghost" disabled={points.length === 0} onClick={() => setPoints([])}>
            Clear
          </button>
          <button type="button" className="ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="button" disabled={!valid} onClick={save}>
            Save
          </button>
        </div>
      </div>
    </div>
  );
}
