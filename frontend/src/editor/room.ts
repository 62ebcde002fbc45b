// The room a block takes on the canvas, counting what it shows only while a graph runs, so that
// tidied and newly placed blocks do not cover each other once thumbnails and statistics appear.
import type { RunState } from '../client/contexts';
import type { Registry } from '../client/types';
import type { BlockItem } from '../document/document';

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The size a block is given before the canvas has measured it. */
export const UNMEASURED = { width: 220, height: 120 };

// These follow the stylesheet: .block-stats, .folder-steps and .block-preview (a thumbnail is at
// most 3 : 4 of its width tall, wider pictures are letterboxed into it).
const STATS_ROW = 24;
const FOLDER_STEPS_ROW = 30;
const THUMB_MARGIN = { x: 24, y: 12 };
const thumbnail_width = (kind: string) => (kind === 'out.preview' ? 320 : 200);

/** What of its running extras a block shows right now (then its measured size holds them). */
interface Showing {
  thumbnail: boolean;
  stats: boolean;
  running: boolean;
}

/**
 * A block's size with its running extras: the statistics row every block gets, the folder's step
 * buttons, and the thumbnail when its eye is on (a Preview block always has one). A block the
 * user sized keeps its size: its content fits inside it.
 */
function running_size(block: BlockItem, measured: { width: number; height: number }, registry: Registry, showing: Showing) {
  if (typeof block.width === 'number' && typeof block.height === 'number') return measured;
  const kind = block.data.kind;
  const spec = registry[kind];
  let { width, height } = measured;
  if (!showing.stats) height += STATS_ROW;
  if (kind === 'source.folder' && !showing.running) height += FOLDER_STEPS_ROW;
  const framesOut = spec?.outputs.some((p) => p.type === 'frame') ?? false;
  const thumb = kind === 'out.preview' || (block.data.preview === true && framesOut);
  if (thumb && !showing.thumbnail) {
    const w = thumbnail_width(kind);
    width = Math.max(width, w + THUMB_MARGIN.x);
    height += (w * 3) / 4 + THUMB_MARGIN.y;
  }
  return { width, height };
}

/** Whether two boxes overlap, or come closer than `gap` on both axes. */
export const overlap = (a: Rect, b: Rect, gap = 0) =>
  a.x - gap < b.x + b.width && b.x - gap < a.x + a.width && a.y - gap < b.y + b.height && b.y - gap < a.y + a.height;

export function any_overlap(boxes: readonly Rect[], gap = 0): boolean {
  for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) if (overlap(boxes[i], boxes[j], gap)) return true;
  return false;
}

/** A block's box on the canvas as it is drawn now. */
export function block_box(block: BlockItem): Rect {
  return {
    ...block.position,
    width: block.measured?.width ?? block.width ?? UNMEASURED.width,
    height: block.measured?.height ?? block.height ?? UNMEASURED.height,
  };
}

/** A block's box on the canvas with room for what it shows while a graph runs. */
export function block_room(block: BlockItem, registry: Registry, run: RunState): Rect {
  const box = block_box(block);
  const showing = { thumbnail: run.previews[block.id] !== undefined, stats: run.stats[block.id] !== undefined, running: run.running };
  return { ...block.position, ...running_size(block, box, registry, showing) };
}

/** Closer than this counts as covering: port handles stand out of a block's edges. */
export const ROOM_CLEARANCE = 8;

/**
 * Where the blocks go when some grew (a thumbnail or statistics appeared, a line wrapped): a
 * block that a grown one now covers, and that lay wholly beside it (right) or under it before,
 * moves on by as much as the grown one grew that way, keeping the gap it had; blocks that the
 * moved one then covers move on the same way. Where a block lay both beside and under, it moves
 * along the flow (right for a left-to-right flow, else down). `grown` holds each grown block's
 * box before it grew; blocks that covered each other before stay as the user put them.
 */
export function make_room(
  boxes: ReadonlyMap<string, Rect>,
  grown: ReadonlyMap<string, Rect>,
  direction: 'LR' | 'TB' | 'BT',
): Map<string, { x: number; y: number }> {
  const now = new Map(boxes);
  const moved = new Map<string, { x: number; y: number }>();
  const queue = [...grown].filter(([id]) => now.has(id));
  for (let step = 0; queue.length > 0 && step < 10000; step++) {
    const [id, before] = queue.shift()!;
    const after = now.get(id)!;
    const wider = after.x + after.width - (before.x + before.width);
    const taller = after.y + after.height - (before.y + before.height);
    if (wider <= 0 && taller <= 0) continue;
    for (const [other, box] of now) {
      if (other === id || !overlap(after, box, ROOM_CLEARANCE) || overlap(before, box)) continue;
      const beside = wider > 0 && box.x >= before.x + before.width;
      const under = taller > 0 && box.y >= before.y + before.height;
      if (!beside && !under) continue;
      const sideways = beside && (!under || direction === 'LR');
      const next = sideways ? { ...box, x: box.x + wider } : { ...box, y: box.y + taller };
      now.set(other, next);
      moved.set(other, { x: next.x, y: next.y });
      queue.push([other, box]);
    }
  }
  return moved;
}

/**
 * The blocks after new measured sizes came in (`after`), with room made around every block that
 * grew since `before`. A block measured for the first time has not grown.
 */
export function room_for_grown(before: readonly BlockItem[], after: BlockItem[], direction: 'LR' | 'TB' | 'BT'): BlockItem[] {
  const old = new Map(before.map((b) => [b.id, b]));
  const grown = new Map<string, Rect>();
  for (const b of after) {
    const was = old.get(b.id);
    if (!was?.measured?.width || !was.measured.height || !b.measured?.width || !b.measured.height) continue;
    if (b.measured.width > was.measured.width || b.measured.height > was.measured.height) grown.set(b.id, block_box(was));
  }
  if (grown.size === 0) return after;
  const moved = make_room(new Map(after.map((b) => [b.id, block_box(b)])), grown, direction);
  if (moved.size === 0) return after;
  return after.map((b) => (moved.has(b.id) ? { ...b, position: moved.get(b.id)! } : b));
}
