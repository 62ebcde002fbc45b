// Where a block added by a click in the palette (or by Enter in its search) goes: it never lands
// on another block.
import type { Direction } from '../client/contexts';
import { overlap, type Rect } from './room';
import { BLOCK_GAP, RANK_GAP } from './tidy';

/** Space kept free around a new block. */
const CLEARANCE = BLOCK_GAP / 2;
/** How far (in steps of half a block) the search for free space goes from the centre. */
const REACH = 16;

interface Size {
  width: number;
  height: number;
}

const free = (taken: readonly Rect[], box: Rect) => !taken.some((t) => overlap(t, box, CLEARANCE));
/** Whether `box` lies wholly in `view`. */
export const inside = (view: Rect, box: Rect) =>
  box.x >= view.x && box.y >= view.y && box.x + box.width <= view.x + view.width && box.y + box.height <= view.y + view.height;

/**
 * The place after `from` along the flow (beside it to the right, or below, or above for a bottom
 * to top flow), or the next free one across the flow from there.
 */
export function corner_after(taken: readonly Rect[], size: Size, direction: Direction, from: Rect): { x: number; y: number } {
  const vertical = direction !== 'LR';
  const first = vertical
    ? { x: from.x, y: direction === 'TB' ? from.y + from.height + RANK_GAP : from.y - RANK_GAP - size.height }
    : { x: from.x + from.width + RANK_GAP, y: from.y };
  const step = (vertical ? size.width : size.height) + BLOCK_GAP;
  for (let k = 0; k < 100; k++) {
    const at = vertical ? { x: first.x + k * step, y: first.y } : { x: first.x, y: first.y + k * step };
    if (free(taken, { ...at, ...size })) return round(at);
  }
  return round(first);
}

/**
 * The free place nearest to `wanted` (a top-left corner), preferring places that lie wholly in
 * `view`; `wanted` itself when it is free.
 */
export function corner_near(taken: readonly Rect[], size: Size, wanted: { x: number; y: number }, view: Rect): { x: number; y: number } {
  const dx = (size.width + BLOCK_GAP) / 2;
  const dy = (size.height + BLOCK_GAP) / 2;
  const offsets: [number, number][] = [];
  for (let i = -REACH; i <= REACH; i++) for (let j = -REACH; j <= REACH; j++) offsets.push([i * dx, j * dy]);
  offsets.sort((a, b) => Math.hypot(...a) - Math.hypot(...b));
  let outside: { x: number; y: number } | undefined;
  for (const [ox, oy] of offsets) {
    const box = { x: wanted.x + ox, y: wanted.y + oy, ...size };
    if (!free(taken, box)) continue;
    if (inside(view, box)) return round(box);
    outside ??= box;
  }
  return round(outside ?? wanted);
}

const round = (p: { x: number; y: number }) => ({ x: Math.round(p.x), y: Math.round(p.y) });
