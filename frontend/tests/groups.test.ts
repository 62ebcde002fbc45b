import { describe, expect, it } from 'vitest';
import type { BlockItem, GroupRecord, WireItem } from '../src/document/document';
import { wire_item } from '../src/document/document';
import { add_group, boundary_label, canvas_items, collapse_groups, group_end_blocks, group_frame, new_item_id } from '../src/notes/groups';

const block = (id: string, x = 0, y = 0, size?: { width: number; height: number }): BlockItem => ({
  id,
  type: 'block',
  position: { x, y },
  data: { kind: 'k.x', params: {} },
  ...(size ? { measured: size } : {}),
});
const wire = (from: string, fromPort: string, to: string, toPort: string): WireItem =>
  wire_item({ from: { node: from, port: fromPort }, to: { node: to, port: toPort } });

describe('collapsed groups and their wires', () => {
  const wires = [wire('a', 'frames', 'b', 'frames'), wire('b', 'frames', 'out', 'frames'), wire('b', 'frames', 'rec', 'frames'), wire('src', 'frames', 'a', 'frames')];
  const group: GroupRecord = { id: 'group:1', label: 'G', nodes: ['a', 'b'], collapsed: true };

  it('hides the members and the wires inside, and re-points the wires across the boundary', () => {
    const c = collapse_groups([group], wires);
    expect([...c.hidden]).toEqual(['a', 'b']);
    expect(c.wires.map((w) => [w.id, w.source, w.sourceHandle, w.target, w.targetHandle])).toEqual([
      ['b.frames->out.frames', 'group:1', 'out:b.frames', 'out', 'frames'],
      ['b.frames->rec.frames', 'group:1', 'out:b.frames', 'rec', 'frames'],
      ['src.frames->a.frames', 'src', 'frames', 'group:1', 'in:a.frames'],
    ]);
    expect(c.ports.get('group:1')).toEqual({ inputs: ['in:a.frames'], outputs: ['out:b.frames'] });
    expect(boundary_label('out:b.frames')).toBe('b · frames');
  });

  it('leaves expanded groups alone', () => {
    const c = collapse_groups([{ ...group, collapsed: false }], wires);
    expect(c.hidden.size).toBe(0);
    expect(c.wires).toEqual(wires);
  });

  it('joins two collapsed groups through both their boxes', () => {
    const other: GroupRecord = { id: 'group:2', label: '', nodes: ['out'], collapsed: true };
    const c = collapse_groups([group, other], [wire('b', 'frames', 'out', 'frames')]);
    expect(c.wires[0]).toMatchObject({ source: 'group:1', sourceHandle: 'out:b.frames', target: 'group:2', targetHandle: 'in:out.frames' });
  });
});

describe('group frames and items', () => {
  it('frames the members with a margin and room for the label', () => {
    const members = [block('a', 100, 50, { width: 200, height: 80 }), block('b', 400, 150)];
    // b has no measured size: 200 × 100.
    expect(group_frame(members)).toEqual({ x: 76, y: -4, width: 548, height: 278 });
  });

  it('orders frames, blocks, collapsed boxes and notes, and skips groups without existing members', () => {
    const blocks = [block('a', 100, 100), block('b', 400, 100), block('c', 700, 100)];
    const groups: GroupRecord[] = [
      { id: 'group:open', label: 'Open', nodes: ['a'] },
      { id: 'group:shut', label: 'Shut', nodes: ['b', 'gone'], collapsed: true },
      { id: 'group:empty', label: 'Empty', nodes: ['gone'] },
    ];
    const notes = [{ id: 'note:1', text: 'hi', x: 5, y: 6, width: 220, height: 120 }];
    const { items } = canvas_items({ blocks, wires: [], notes, groups, selected: new Set(['note:1']), sizes: new Map() });
    expect(items.map((i) => i.id)).toEqual(['group:open', 'a', 'b', 'c', 'group:shut', 'note:1']);
    const shut = items.find((i) => i.id === 'group:shut')!;
    expect(shut.position).toEqual({ x: 400, y: 100 });
    expect(shut.data).toMatchObject({ collapsed: true, count: 1 });
    expect(items.find((i) => i.id === 'b')!.hidden).toBe(true);
    expect(items.find((i) => i.id === 'group:open')).toMatchObject({ zIndex: -1, deletable: false });
    expect(items.find((i) => i.id === 'note:1')).toMatchObject({ selected: true, data: { text: 'hi', color: 'yellow' } });
  });
});

describe('group operations', () => {
  it('takes new members out of other groups and drops groups left empty', () => {
    const groups: GroupRecord[] = [
      { id: 'group:1', label: 'One', nodes: ['a', 'b'] },
      { id: 'group:2', label: 'Two', nodes: ['c'] },
    ];
    expect(add_group(groups, { id: 'group:3', label: 'Three', nodes: ['b', 'c'] })).toEqual([
      { id: 'group:1', label: 'One', nodes: ['a'] },
      { id: 'group:3', label: 'Three', nodes: ['b', 'c'] },
    ]);
  });

  it('runs a group up to the members that feed no other member', () => {
    const wires = [
      { source: 'a', target: 'b' },
      { source: 'b', target: 'outside' },
      { source: 'c', target: 'b' },
    ];
    expect([...group_end_blocks(['a', 'b', 'c'], wires)]).toEqual(['b']);
    expect([...group_end_blocks(['a', 'c'], wires)]).toEqual(['a', 'c']);
  });

  it('makes ids from the time in base 36, never one that is taken', () => {
    expect(new_item_id('note:', 1_700_000_000_000, new Set())).toBe(`note:${(1_700_000_000_000).toString(36)}`);
    const first = new_item_id('group:', 36, new Set());
    expect(first).toBe('group:10');
    expect(new_item_id('group:', 36, new Set([first]))).toBe('group:11');
  });
});
