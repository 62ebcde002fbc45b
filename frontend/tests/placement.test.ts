import { describe, expect, it } from 'vitest';
import { corner_after, corner_near } from '../src/editor/placement';
import { make_room, overlap, room_for_grown, type Rect } from '../src/editor/room';
import type { Direction } from '../src/client/contexts';
import type { BlockItem } from '../src/document/document';

const size = { width: 200, height: 100 };
const from: Rect = { x: 0, y: 0, width: 200, height: 80 };

describe('corner_after', () => {
  const cases: { dir: Direction; taken: Rect[]; want: { x: number; y: number } }[] = [
    { dir: 'LR', taken: [from], want: { x: 290, y: 0 } },
    { dir: 'TB', taken: [from], want: { x: 0, y: 170 } },
    { dir: 'BT', taken: [from], want: { x: 0, y: -190 } },
    // The place after it is taken: the next one across the flow.
    { dir: 'LR', taken: [from, { x: 290, y: 0, width: 200, height: 100 }], want: { x: 290, y: 140 } },
    { dir: 'TB', taken: [from, { x: 0, y: 170, width: 200, height: 100 }], want: { x: 240, y: 170 } },
  ];
  it.each(cases)('$dir with $taken.length taken', ({ dir, taken, want }) => {
    expect(corner_after(taken, size, dir, from)).toEqual(want);
  });
});

describe('corner_near', () => {
  const view: Rect = { x: -500, y: -500, width: 1000, height: 1000 };

  it('keeps the wanted place when it is free', () => {
    expect(corner_near([{ x: 400, y: 400, width: 50, height: 50 }], size, { x: 0, y: 0 }, view)).toEqual({ x: 0, y: 0 });
  });

  it('moves off blocks to the nearest free place in view', () => {
    const taken = [{ x: -50, y: -50, width: 300, height: 200 }];
    const at = corner_near(taken, size, { x: 0, y: 0 }, view);
    const box = { ...at, ...size };
    expect(overlap(taken[0], box)).toBe(false);
    expect(box.x >= view.x && box.y >= view.y && box.x + box.width <= view.x + view.width && box.y + box.height <= view.y + view.height).toBe(true);
    expect(Math.hypot(at.x, at.y)).toBeLessThan(300);
  });

  it('goes outside the view only when the view is full', () => {
    const at = corner_near([view], size, { x: 0, y: 0 }, view);
    expect(overlap(view, { ...at, ...size })).toBe(false);
  });
});

describe('make_room', () => {
  const box = (x: number, y: number, width = 200, height = 100) => ({ x, y, width, height });
  type Case = [string, Record<string, ReturnType<typeof box>>, Record<string, ReturnType<typeof box>>, 'LR' | 'TB', Record<string, [number, number]>];
  it.each<Case>([
    [
      'a thumbnail widens a block: the rank after it moves on by as much, keeping its gap, and so does the next',
      { a: box(0, 0, 344, 360), b: box(290, 0), c: box(580, 0), far: box(0, 900) },
      { a: box(0, 0) },
      'LR',
      { b: [434, 0], c: [724, 0] },
    ],
    [
      'statistics make a block taller: the block under it moves down',
      { a: box(0, 0, 200, 124), under: box(0, 110), beside: box(400, 0) },
      { a: box(0, 0) },
      'LR',
      { under: [0, 134] },
    ],
    [
      'a block beside and under a grown one moves along the flow',
      { a: box(0, 0, 300, 300), diag: box(250, 150) },
      { a: box(0, 0, 200, 100) },
      'TB',
      { diag: [250, 350] },
    ],
    [
      'blocks that covered each other before stay where the user put them',
      { a: box(0, 0, 300, 100), b: box(150, 0) },
      { a: box(0, 0) },
      'LR',
      {},
    ],
  ])('%s', (_what, now, grown, direction, moved) => {
    const got = make_room(new Map(Object.entries(now)), new Map(Object.entries(grown)), direction);
    expect(Object.fromEntries([...got].map(([id, p]) => [id, [p.x, p.y]]))).toEqual(moved);
  });

  it('counts a first measurement as no growth', () => {
    const block = (id: string, x: number, measured?: { width: number; height: number }): BlockItem => ({
      id, type: 'block', position: { x, y: 0 }, data: { kind: 'transform.blur', params: {} }, ...(measured ? { measured } : {}),
    });
    const fresh = [block('a', 0), block('b', 210)];
    const drawn = [block('a', 0, { width: 340, height: 100 }), block('b', 210, { width: 200, height: 100 })];
    expect(room_for_grown(fresh, drawn, 'LR')).toBe(drawn);
    const grown = [block('a', 0, { width: 400, height: 100 }), block('b', 350, { width: 200, height: 100 })];
    expect(room_for_grown(drawn.map((b, i) => ({ ...b, position: grown[i].position })), grown, 'LR').map((b) => b.position.x)).toEqual([0, 410]);
  });
});
