import { describe, expect, it } from 'vitest';
import { tidy_layout, type LayoutBlock } from '../src/editor/tidy';
import type { Direction } from '../src/client/contexts';

const block = (id: string, width = 200, height = 100, x = 0, y = 0): LayoutBlock => ({ id, x, y, width, height });

const overlaps = (a: LayoutBlock, b: LayoutBlock) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

function placed(blocks: LayoutBlock[], wires: [string, string][], dir: Direction) {
  const at = tidy_layout(blocks, wires, dir);
  return blocks.map((b) => ({ ...b, ...at.get(b.id)! }));
}

describe('tidy_layout', () => {
  const cases: { name: string; blocks: LayoutBlock[]; wires: [string, string][]; dir: Direction; want: Record<string, [number, number]> }[] = [
    {
      name: 'a chain ranks along x, centred on y = 0',
      blocks: [block('c'), block('a'), block('b')],
      wires: [['a', 'b'], ['b', 'c']],
      dir: 'LR',
      want: { a: [0, -50], b: [290, -50], c: [580, -50] },
    },
    {
      name: 'two blocks fed by one source share a rank (LR)',
      blocks: [block('s'), block('u', 200, 100, 0, 10), block('v', 200, 100, 0, 500)],
      wires: [['s', 'u'], ['s', 'v']],
      dir: 'LR',
      want: { s: [0, -50], u: [290, -120], v: [290, 20] },
    },
    {
      name: 'two blocks fed by one source share a rank (TB, wider gap)',
      blocks: [block('s'), block('u', 200, 100, 10, 0), block('v', 200, 100, 500, 0)],
      wires: [['s', 'u'], ['s', 'v']],
      dir: 'TB',
      want: { s: [-100, 0], u: [-230, 190], v: [30, 190] },
    },
    {
      name: 'bottom to top: the first rank ends at y = 0, later ones stand above',
      blocks: [block('a', 200, 100), block('b', 200, 80)],
      wires: [['a', 'b']],
      dir: 'BT',
      want: { a: [-100, -100], b: [-100, -270] },
    },
    {
      name: 'a diamond orders the middle rank by the cross position and joins below',
      blocks: [block('a'), block('b', 200, 100, 0, 300), block('c', 200, 100, 0, -300), block('d')],
      wires: [['a', 'b'], ['a', 'c'], ['b', 'd'], ['c', 'd']],
      dir: 'LR',
      want: { a: [0, -50], c: [290, -120], b: [290, 20], d: [580, -50] },
    },
    {
      name: 'two sources: both rank 0, the sink after the deepest one',
      blocks: [block('s1', 100, 50, 0, 0), block('s2', 300, 50, 0, 100), block('m', 100, 50)],
      wires: [['s1', 'm'], ['s2', 'm']],
      dir: 'LR',
      want: { s1: [0, -70], s2: [0, 20], m: [390, -25] },
    },
  ];
  it.each(cases)('$name', ({ blocks, wires, dir, want }) => {
    const at = tidy_layout(blocks, wires, dir);
    for (const [id, [x, y]] of Object.entries(want)) expect(at.get(id), id).toEqual({ x, y });
  });

  it('a fan-out of 20 is one rank without overlaps, in its old order', () => {
    const leaves = Array.from({ length: 20 }, (_, i) => block(`l${i}`, 220, 120, 0, 1000 - i * 37));
    const all = placed([block('root'), ...leaves], leaves.map((l) => ['root', l.id] as [string, string]), 'LR');
    const laid = all.slice(1);
    expect(new Set(laid.map((b) => b.x))).toEqual(new Set([290]));
    for (let i = 0; i < laid.length; i++) for (let j = i + 1; j < laid.length; j++) expect(overlaps(laid[i], laid[j])).toBe(false);
    const order = [...laid].sort((a, b) => a.y - b.y).map((b) => b.id);
    expect(order).toEqual(leaves.map((l) => l.id).reverse());
  });

  it('a loop stops its ranks below the number of blocks and keeps blocks apart', () => {
    const all = placed([block('a'), block('b')], [['a', 'b'], ['b', 'a']], 'LR');
    expect(overlaps(all[0], all[1])).toBe(false);
  });

  it('ignores wires to unknown blocks and to itself', () => {
    const at = tidy_layout([block('a')], [['a', 'a'], ['a', 'ghost']], 'LR');
    expect(at.get('a')).toEqual({ x: 0, y: -50 });
  });
});
