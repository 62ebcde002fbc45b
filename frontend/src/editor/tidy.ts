import type { Direction } from '../client/contexts';

export interface LayoutBlock {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export const RANK_GAP = 90;
export const BLOCK_GAP = 40;
/** Vertical layouts are this much wider across than horizontal ones. */
export const ASPECT = 1.5;

/**
 * Ranks along the flow (longest path from a block without sources, stopping below the number of
 * blocks in a loop), two sweeps ordering each rank by its sources' mean index, each rank
 * centred on the axis 0. Returns the new top-left corners in whole numbers.
 */
export function tidy_layout(
  blocks: readonly LayoutBlock[],
  wires: readonly (readonly [string, string])[],
  direction: Direction,
): Map<string, { x: number; y: number }> {
  const n = blocks.length;
  const byId = new Map(blocks.map((b) => [b.id, b]));
  const used = wires.filter(([from, to]) => from !== to && byId.has(from) && byId.has(to));
  const sources = new Map<string, string[]>(blocks.map((b) => [b.id, []]));
  for (const [from, to] of used) {
    const list = sources.get(to)!;
    if (!list.includes(from)) list.push(from);
  }

  const rank = new Map<string, number>(blocks.map((b) => [b.id, 0]));
  for (let pass = 0; pass < n; pass++) {
    let changed = false;
    for (const [from, to] of used) {
      const r = rank.get(from)! + 1;
      if (r > rank.get(to)! && r < n) {
        rank.set(to, r);
        changed = true;
      }
    }
    if (!changed) break;
  }

  const vertical = direction !== 'LR';
  const cross = (b: LayoutBlock) => (vertical ? b.x : b.y);
  const buckets = new Map<number, LayoutBlock[]>();
  for (const b of blocks) {
    const r = rank.get(b.id)!;
    if (!buckets.has(r)) buckets.set(r, []);
    buckets.get(r)!.push(b);
  }
  const ranks = [...buckets.keys()].sort((a, b) => a - b).map((r) => buckets.get(r)!);
  const index = new Map<string, number>();
  const note = (rankBlocks: LayoutBlock[]) => rankBlocks.forEach((b, i) => index.set(b.id, i));
  for (const r of ranks) {
    r.sort((a, b) => cross(a) - cross(b));
    note(r);
  }
  for (let sweep = 0; sweep < 2; sweep++) {
    for (let i = 1; i < ranks.length; i++) {
      const key = new Map<string, number>();
      for (const b of ranks[i]) {
        const src = sources.get(b.id)!;
        key.set(b.id, src.length === 0 ? index.get(b.id)! : src.reduce((s, id) => s + index.get(id)!, 0) / src.length);
      }
      ranks[i].sort((a, b) => key.get(a.id)! - key.get(b.id)! || cross(a) - cross(b));
      note(ranks[i]);
    }
  }

  const along = (b: LayoutBlock) => (vertical ? b.height : b.width);
  const across = (b: LayoutBlock) => (vertical ? b.width : b.height);
  const gap = vertical ? BLOCK_GAP * ASPECT : BLOCK_GAP;
  const out = new Map<string, { x: number; y: number }>();
  let p = 0;
  for (const r of ranks) {
    const depth = Math.max(...r.map(along));
    let c = -(r.reduce((s, b) => s + across(b), 0) + gap * (r.length - 1)) / 2;
    for (const b of r) {
      const a = direction === 'BT' ? -(p + along(b)) : p;
      out.set(b.id, vertical ? { x: Math.round(c), y: Math.round(a) } : { x: Math.round(a), y: Math.round(c) });
      c += across(b) + gap;
    }
    p += depth + RANK_GAP;
  }
  return out;
}
