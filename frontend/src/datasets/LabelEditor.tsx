import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { rejection_text, type ApiClient } from '../client/client';
import { useEscape } from '../client/escape';
import {
  box_at_point,
  box_handle_at,
  drag_box,
  handle_cursor,
  has_score,
  normalise_box,
  plain_box,
  type DatasetEntry,
  type Handle,
  type LabelBox,
  type Point,
  type SavedLabels,
  type Verdict,
} from './records';

// Sizes in screen pixels, turned into picture pixels through the scale.
const HANDLE_REACH = 7;
const SMALLEST_BOX = 6;
const SMALLEST_MOVE = 1;
const FONT = 13;

type Drag =
  | { kind: 'new'; start: Point; current: Point; under: number | undefined }
  | { kind: 'edit'; index: number; handle: Handle | 'move'; start: Point; before: LabelBox; current: Point };

interface Snapshot {
  boxes: LabelBox[];
  verdict: Verdict | null;
}

export interface LabelEditorProps {
  client: ApiClient;
  dir: string;
  entry: DatasetEntry;
  classes: string[];
  currentClass: string | undefined;
  pickClass: (name: string) => void;
  addClass: (name: string) => void;
  renameClass: (from: string, to: string) => void;
  saved: (entry: DatasetEntry, classes: string[]) => void;
  position: string;
  previous?: () => void;
  next?: () => void;
  back: () => void;
  deletePicture: () => void;
}

function in_text_field(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable;
}

function footer_left(p: LabelEditorProps): string {
  const e = p.entry;
  let s = `${p.position} · ${e.reason} · ${e.source} frame ${e.frame}`;
  if (typeof e.video_s === 'number') s += ` · ${e.video_s.toFixed(1)} s`;
  s += ` · ${e.time.replace('T', ' ').replace('Z', ' UTC')} · ${e.width}×${e.height}`;
  return s;
}

/** One dataset picture: draw, select, move and resize boxes, set the verdict, accept. Every change is saved in order. */
export function LabelEditor(p: LabelEditorProps) {
  const { entry } = p;
  const [picture, setPicture] = useState<string | undefined>();
  const [pictureError, setPictureError] = useState<string | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [boxes, setBoxes] = useState<LabelBox[]>(entry.boxes);
  const [verdict, setVerdict] = useState<Verdict | null>(entry.verdict);
  const [reviewed, setReviewed] = useState(entry.reviewed);
  const [selected, setSelected] = useState<number | undefined>();
  const [drag, setDrag] = useState<Drag | undefined>();
  const [cursor, setCursor] = useState('crosshair');
  const [hint, setHint] = useState<string | undefined>();
  const [renaming, setRenaming] = useState<string | undefined>();
  const [adding, setAdding] = useState(false);
  const [scale, setScale] = useState(1);
  const [undo, setUndo] = useState<Snapshot[]>([]);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const svg = useRef<SVGSVGElement>(null);
  const latest = useRef(p);
  latest.current = p;

  useEffect(() => {
    let live = true;
    p.client.dataset_image(p.dir, entry.id).then(
      (url) => live && setPicture(String(url)),
      (e) => live && setPictureError(rejection_text(e)),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.dir, entry.id]);

  useLayoutEffect(() => {
    const el = svg.current;
    if (!el) return;
    const measure = () => {
      const w = el.getBoundingClientRect().width;
      if (w > 0) setScale(entry.width / w);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [entry.width]);

  const save = (b: LabelBox[], v: Verdict | null, r: boolean) => {
    const { client, dir } = latest.current;
    queue.current = queue.current.then(async () => {
      try {
        const reply = (await client.dataset_save_labels({ dir, id: entry.id, boxes: b, verdict: v, reviewed: r })) as SavedLabels;
        setError(undefined);
        latest.current.saved(reply.entry, reply.classes);
      } catch (e) {
        setError(rejection_text(e));
      }
    });
  };

  /** An ordinary change: undo snapshot, hint cleared, saved with the current reviewed flag. */
  const change = (b: LabelBox[], v: Verdict | null = verdict) => {
    setUndo((u) => [...u, { boxes, verdict }]);
    setHint(undefined);
    setBoxes(b);
    setVerdict(v);
    save(b, v, reviewed);
  };

  const doUndo = () => {
    const last = undo[undo.length - 1];
    if (!last) return;
    setUndo(undo.slice(0, -1));
    setSelected(undefined);
    setBoxes(last.boxes);
    setVerdict(last.verdict);
    save(last.boxes, last.verdict, reviewed);
  };

  const accept = () => {
    setUndo((u) => [...u, { boxes, verdict }]);
    const b = boxes.map(({ label, x1, y1, x2, y2 }) => ({ label, x1, y1, x2, y2 }));
    setBoxes(b);
    setReviewed(true);
    setSelected(undefined);
    save(b, verdict, true);
    p.next?.();
  };

  const toggleVerdict = (v: Verdict) => change(boxes, verdict === v ? null : v);

  const suggestedLabels: string[] = [];
  for (const b of boxes) {
    if (has_score(b) && !p.classes.includes(b.label) && !suggestedLabels.includes(b.label)) suggestedLabels.push(b.label);
  }
  const chips = [...p.classes, ...suggestedLabels];

  const pick = (name: string) => {
    p.pickClass(name);
    if (selected !== undefined && boxes[selected]) {
      const b = boxes.slice();
      const { score: _s, class_id: _c, ...rest } = b[selected];
      b[selected] = { ...rest, label: name };
      change(b);
    }
  };

  const deleteBox = () => {
    if (selected === undefined) return;
    const b = boxes.filter((_, i) => i !== selected);
    setSelected(undefined);
    change(b);
  };

  const suggestions = boxes.filter(has_score).length;
  const clearSuggestions = () => {
    setSelected(undefined);
    change(boxes.filter((b) => !has_score(b)));
  };

  // Keys: on the window, ahead of other handlers.
  const keyState = useRef({ drag, selected, chips, accept, toggleVerdict, pick, deleteBox, doUndo });
  keyState.current = { drag, selected, chips, accept, toggleVerdict, pick, deleteBox, doUndo };
  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      if (in_text_field(ev.target)) return;
      const k = keyState.current;
      const props = latest.current;
      const consume = () => {
        ev.preventDefault();
        ev.stopImmediatePropagation();
      };
      if (ev.ctrlKey || ev.metaKey || ev.altKey) {
        if ((ev.ctrlKey || ev.metaKey) && (ev.key === 'z' || ev.key === 'Z')) {
          consume();
          k.doUndo();
        }
        return;
      }
      const key = ev.key;
      if (key === 'ArrowRight') {
        if (props.next) {
          consume();
          props.next();
        }
      } else if (key === 'ArrowLeft') {
        if (props.previous) {
          consume();
          props.previous();
        }
      } else if ((key === 'Delete' || key === 'Backspace') && k.selected !== undefined) {
        consume();
        k.deleteBox();
      } else if (key === 'Delete') {
        consume();
        props.deletePicture();
      } else if (key === 'Enter') {
        consume();
        k.accept();
      } else if (key === 'o' || key === 'O') {
        consume();
        k.toggleVerdict('ok');
      } else if (key === 'n' || key === 'N') {
        consume();
        k.toggleVerdict('ng');
      } else if (key.length === 1 && key >= '1' && key <= '9') {
        consume();
        const name = k.chips[Number(key) - 1];
        if (name !== undefined) k.pick(name);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  // Escape steps back: a drag, then the selected box, then to the pictures.
  useEscape((ev) => {
    if (in_text_field(ev.target)) return;
    const k = keyState.current;
    if (k.drag) setDrag(undefined);
    else if (k.selected !== undefined) setSelected(undefined);
    else latest.current.back();
  });

  const toPoint = (ev: ReactPointerEvent): Point => {
    const r = svg.current!.getBoundingClientRect();
    const s = r.width > 0 ? entry.width / r.width : scale;
    const x = Math.min(entry.width, Math.max(0, (ev.clientX - r.left) * s));
    const y = Math.min(entry.height, Math.max(0, (ev.clientY - r.top) * s));
    return { x, y };
  };

  const onDown = (ev: ReactPointerEvent<SVGSVGElement>) => {
    if (ev.button !== 0) return;
    (ev.currentTarget as Element).setPointerCapture?.(ev.pointerId);
    const pt = toPoint(ev);
    if (selected !== undefined && boxes[selected] && !ev.shiftKey) {
      const b = boxes[selected];
      const n = normalise_box(b);
      const handle = box_handle_at(b, pt, HANDLE_REACH * scale) ?? (pt.x >= n.x1 && pt.x <= n.x2 && pt.y >= n.y1 && pt.y <= n.y2 ? 'move' : undefined);
      if (handle) {
        setDrag({ kind: 'edit', index: selected, handle, start: pt, before: b, current: pt });
        setCursor(handle_cursor(handle));
        return;
      }
    }
    setDrag({ kind: 'new', start: pt, current: pt, under: box_at_point(boxes, pt) });
  };

  const onMove = (ev: ReactPointerEvent<SVGSVGElement>) => {
    const pt = toPoint(ev);
    if (drag) {
      setDrag({ ...drag, current: pt });
      return;
    }
    if (selected !== undefined && boxes[selected] && !ev.shiftKey) {
      const b = boxes[selected];
      const h = box_handle_at(b, pt, HANDLE_REACH * scale);
      const n = normalise_box(b);
      if (h) return setCursor(handle_cursor(h));
      if (pt.x >= n.x1 && pt.x <= n.x2 && pt.y >= n.y1 && pt.y <= n.y2) return setCursor('move');
    }
    setCursor(box_at_point(boxes, pt) !== undefined ? 'pointer' : 'crosshair');
  };

  const onUp = (ev: ReactPointerEvent<SVGSVGElement>) => {
    if (!drag) return;
    const pt = toPoint(ev);
    setDrag(undefined);
    const smallest = SMALLEST_BOX * scale;
    if (drag.kind === 'new') {
      const r = normalise_box({ label: '', x1: drag.start.x, y1: drag.start.y, x2: pt.x, y2: pt.y });
      if (r.x2 - r.x1 < smallest || r.y2 - r.y1 < smallest) {
        setSelected(drag.under);
        return;
      }
      if (p.currentClass === undefined) {
        setHint('Add a class first (+ Class below), then drag on the picture to draw a box.');
        return;
      }
      const b = [...boxes, plain_box({ ...r, label: p.currentClass })];
      change(b);
      setSelected(b.length - 1);
      return;
    }
    const dx = pt.x - drag.start.x;
    const dy = pt.y - drag.start.y;
    const least = SMALLEST_MOVE * scale;
    if (Math.abs(dx) < least && Math.abs(dy) < least) return;
    const moved = drag_box(drag.before, drag.handle, dx, dy, entry.width, entry.height);
    if (moved.x2 - moved.x1 < smallest || moved.y2 - moved.y1 < smallest) return;
    const b = boxes.slice();
    b[drag.index] = plain_box(moved);
    change(b);
  };

  const shown: LabelBox[] = boxes.slice();
  if (drag?.kind === 'edit') shown[drag.index] = drag_box(drag.before, drag.handle, drag.current.x - drag.start.x, drag.current.y - drag.start.y, entry.width, entry.height);
  const draft = drag?.kind === 'new' ? normalise_box({ label: '', x1: drag.start.x, y1: drag.start.y, x2: drag.current.x, y2: drag.current.y }) : undefined;

  let right: { text: string; error?: boolean };
  if (error) right = { text: error, error: true };
  else if (hint) right = { text: hint };
  else if (selected !== undefined) right = { text: 'Drag to move · edges resize · number key changes class · Del removes · Shift-drag draws inside' };
  else if (reviewed) right = { text: '✓ Reviewed' };
  else if (suggestions > 0)
    right = { text: `${suggestions} suggested box${suggestions > 1 ? 'es' : ''}: click one to fix or delete it, Enter accepts the rest` };
  else right = { text: 'Drag to draw a box · click a box to select it · Enter when done' };

  const s = scale;
  const handleSize = 8 * s;
  return (
    <div className="dataset-picture">
      <div className="dataset-nav">
        <button type="button" className="ghost" onClick={p.back}>
          ← All pictures
        </button>
        <button type="button" className="ghost" title="Undo (Ctrl+Z)" disabled={undo.length === 0} onClick={doUndo}>
          Undo
        </button>
        {suggestions > 0 && (
          <button type="button" className="ghost" title="Remove every box the model suggested on this picture" onClick={clearSuggestions}>
            Clear suggestions
          </button>
        )}
        <span className="spacer" />
        <button type="button" className="ghost" title="Newer (←)" disabled={!p.previous} onClick={p.previous}>
          ‹ Newer
        </button>
        <button type="button" className="ghost" title="Older (→)" disabled={!p.next} onClick={p.next}>
          Older ›
        </button>
        <button type="button" className="ghost" title="Delete this picture (Del)" onClick={p.deletePicture}>
          Delete picture
        </button>
        <button type="button" title="Accept the boxes and verdict, then the next picture (Enter)" onClick={accept}>
          ✓ Done, next
        </button>
      </div>
      <div className="label-tools">
        <div className="label-verdict">
          <button type="button" className={`chip verdict-ok${verdict === 'ok' ? ' active' : ''}`} title="Good part (O)" onClick={() => toggleVerdict('ok')}>
            OK
          </button>
          <button type="button" className={`chip verdict-ng${verdict === 'ng' ? ' active' : ''}`} title="Defective part (N)" onClick={() => toggleVerdict('ng')}>
            NG
          </button>
        </div>
        <div className="label-classes">
          {chips.map((name, i) => {
            const suggested = i >= p.classes.length;
            if (renaming === name) {
              return (
                <input
                  key={`rename-${name}`}
                  className="label-class-input"
                  autoFocus
                  defaultValue={name}
                  onBlur={() => setRenaming(undefined)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') {
                      const to = e.currentTarget.value.trim();
                      if (to !== '' && to !== name) p.renameClass(name, to);
                      setRenaming(undefined);
                    } else if (e.key === 'Escape') {
                      e.stopPropagation();
                      setRenaming(undefined);
                    }
                  }}
                />
              );
            }
            const title = `${i < 9 ? `Key ${i + 1}. ` : ''}Double-click to rename on every picture${suggested ? ' (suggested by the model)' : ''}`;
            return (
              <button
                key={name}
                type="button"
                className={`chip${p.currentClass === name ? ' active' : ''}${suggested ? ' suggested' : ''}`}
                title={title}
                onClick={() => pick(name)}
                onDoubleClick={() => setRenaming(name)}
              >
                {i < 9 && <small>{i + 1}</small>} {name}
              </button>
            );
          })}
          {adding || chips.length === 0 ? (
            <input
              className="label-class-input"
              autoFocus={adding}
              placeholder={chips.length === 0 ? 'Name a class to start drawing, e.g. scratch' : 'New class'}
              onBlur={() => setAdding(false)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  const name = e.currentTarget.value.trim();
                  if (name === '') return;
                  p.addClass(name);
                  p.pickClass(name);
                  e.currentTarget.value = '';
                  setAdding(false);
                  setHint(undefined);
                } else if (e.key === 'Escape') {
                  e.stopPropagation();
                  setAdding(false);
                }
              }}
            />
          ) : (
            <button type="button" className="chip" onClick={() => setAdding(true)}>
              + Class
            </button>
          )}
        </div>
      </div>
      <div className="dataset-stage-room">
        <div
          className="dataset-stage"
          style={{ aspectRatio: `${entry.width} / ${Math.max(1, entry.height)}`, ['--aspect' as string]: entry.width / Math.max(1, entry.height) }}
        >
          {picture ? <img src={picture} alt={entry.id} draggable={false} /> : pictureError ? <p className="error-text">{pictureError}</p> : null}
          <svg
            ref={svg}
            className="label-canvas"
            viewBox={`0 0 ${entry.width} ${entry.height}`}
            style={{ cursor: drag?.kind === 'edit' ? handle_cursor(drag.handle) : cursor, touchAction: 'none' }}
            onPointerDown={onDown}
            onPointerMove={onMove}
            onPointerUp={onUp}
            onPointerCancel={() => setDrag(undefined)}
          >
            {shown.map((raw, i) => {
              const b = normalise_box(raw);
              const cls = `label-box${has_score(b) ? ' suggested' : ''}${i === selected ? ' selected' : ''}`;
              const text = has_score(b) ? `${b.label} ${Math.round((b.score ?? 0) * 100)}%` : b.label;
              return (
                <g key={i} className={cls} data-box={i}>
                  <rect x={b.x1} y={b.y1} width={b.x2 - b.x1} height={b.y2 - b.y1} vectorEffect="non-scaling-stroke" />
                  <text x={b.x1 + 4 * s} y={Math.max(FONT * s, b.y1 - 5 * s)} fontSize={FONT * s} strokeWidth={3 * s}>
                    {text}
                  </text>
                  {i === selected &&
                    [
                      [b.x1, b.y1],
                      [b.x2, b.y1],
                      [b.x1, b.y2],
                      [b.x2, b.y2],
                    ].map(([x, y], k) => (
                      <rect key={k} className="label-handle" x={x - handleSize / 2} y={y - handleSize / 2} width={handleSize} height={handleSize} vectorEffect="non-scaling-stroke" />
                    ))}
                </g>
              );
            })}
            {draft && (
              <g className="label-box draft">
                <rect x={draft.x1} y={draft.y1} width={draft.x2 - draft.x1} height={draft.y2 - draft.y1} vectorEffect="non-scaling-stroke" />
              </g>
            )}
          </svg>
        </div>
      </div>
      <div className="shape-footer">
        <span className="muted">{footer_left(p)}</span>
        <span className={right.error ? 'error-text' : 'muted'}>{right.text}</span>
      </div>
    </div>
  );
}
