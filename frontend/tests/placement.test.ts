import { describe, expect, it } from 'vitest';
import { corner_after, corner_near } from '../src/editor/placement';
import { overlap, type Rect } from '../src/editor/room';
import type { Direction } from '../src/client/contexts';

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
