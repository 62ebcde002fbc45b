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
