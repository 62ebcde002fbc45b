// The dataset records the browser and the label editor work with, and the box geometry.

export interface LabelBox {
  label: string;
  x1: number;
  y1: number;
  x2: number;
  y2: number;
  /** Only on a model's suggestion that nobody accepted yet. */
  score?: number;
  class_id?: number;
}

export type Verdict = 'ok' | 'ng';

export interface DatasetEntry {
  id: string;
  image: string;
  width: number;
  height: number;
  source: string;
  frame: number;
  name?: string;
  video_s: number | null;
  time: string;
  node: string;
  reason: string;
  boxes: LabelBox[];
  reviewed: boolean;
  verdict: Verdict | null;
}

export interface DatasetView {
  dir: string;
  created: string;
  classes: string[];
  entries: DatasetEntry[];
  damaged: number;
}

export interface SavedLabels {
  entry: DatasetEntry;
  classes: string[];
}

export type Tag = 'all' | 'todo' | 'reviewed' | 'ok' | 'ng';
export const TAGS: [Tag, string][] = [
  ['all', 'All'],
  ['todo', 'To review'],
  ['reviewed', 'Reviewed'],
  ['ok', 'OK'],
  ['ng', 'NG'],
];

export function entry_tags(e: DatasetEntry): Tag[] {
  const tags: Tag[] = [e.reviewed ? 'reviewed' : 'todo'];
  if (e.verdict) tags.push(e.verdict);
  return tags;
}

export const has_score = (b: LabelBox) => typeof b.score === 'number';

export interface Point {
  x: number;
  y: number;
}

export type Handle = 'nw' | 'ne' | 'sw' | 'se' | 'n' | 's' | 'w' | 'e';

export function normalise_box<B extends LabelBox>(b: B): B {
  return {
    ...b,
    x1: Math.min(b.x1, b.x2),
    x2: Math.max(b.x1, b.x2),
    y1: Math.min(b.y1, b.y2),
    y2: Math.max(b.y1, b.y2),
  };
}

/** The smallest box (grown by the reach) holding the point; the later one on equal areas. */
export function box_at_point(boxes: LabelBox[], p: Point, reach = 0): number | undefined {
  let best: number | undefined;
  let bestArea = Infinity;
  boxes.forEach((raw, i) => {
    const b = normalise_box(raw);
    if (p.x < b.x1 - reach || p.x > b.x2 + reach || p.y < b.y1 - reach || p.y > b.y2 + reach) return;
    const area = (b.x2 - b.x1) * (b.y2 - b.y1);
    if (area <= bestArea) {
      best = i;
      bestArea = area;
    }
  });
  return best;
}

export function box_handle_at(raw: LabelBox, p: Point, reach: number): Handle | undefined {
  const b = normalise_box(raw);
  if (p.x < b.x1 - reach || p.x > b.x2 + reach || p.y < b.y1 - reach || p.y > b.y2 + reach) return undefined;
  const top = Math.abs(p.y - b.y1) <= reach;
  const bottom = Math.abs(p.y - b.y2) <= reach;
  const left = Math.abs(p.x - b.x1) <= reach;
  const right = Math.abs(p.x - b.x2) <= reach;
  if (top && left) return 'nw';
  if (top && right) return 'ne';
  if (bottom && left) return 'sw';
  if (bottom && right) return 'se';
  if (top) return 'n';
  if (bottom) return 's';
  if (left) return 'w';
  if (right) return 'e';
  return undefined;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function drag_box<B extends LabelBox>(b: B, handle: Handle | 'move', dx: number, dy: number, width: number, height: number): B {
  if (handle === 'move') {
    const mx = clamp(dx, -b.x1, width - b.x2);
    const my = clamp(dy, -b.y1, height - b.y2);
    return { ...b, x1: b.x1 + mx, x2: b.x2 + mx, y1: b.y1 + my, y2: b.y2 + my };
  }
  const out = { ...b };
  if (handle.includes('n')) out.y1 = clamp(b.y1 + dy, 0, height);
  if (handle.includes('s')) out.y2 = clamp(b.y2 + dy, 0, height);
  if (handle.includes('w')) out.x1 = clamp(b.x1 + dx, 0, width);
  if (handle.includes('e')) out.x2 = clamp(b.x2 + dx, 0, width);
  return normalise_box(out);
}

export function handle_cursor(h: Handle | 'move'): string {
  if (h === 'move') return 'move';
  if (h === 'nw' || h === 'se') return 'nwse-resize';
  if (h === 'ne' || h === 'sw') return 'nesw-resize';
  if (h === 'n' || h === 's') return 'ns-resize';
  return 'ew-resize';
}

/** A box as the editor stores it: label and whole-pixel corners, no score. */
export function plain_box(b: LabelBox): LabelBox {
  return { label: b.label, x1: Math.round(b.x1), y1: Math.round(b.y1), x2: Math.round(b.x2), y2: Math.round(b.y2) };
}
