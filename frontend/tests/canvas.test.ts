import { describe, expect, it } from 'vitest';
import { can_connect, connect_wire, resolve_end } from '../src/canvas/connect';
import { PortTypeCompat } from '../src/client/catalog';
import type { Registry } from '../src/client/types';

const registry: Registry = {
  'k.src': { kind: 'k.src', category: 'source', title: 'Src', description: '', inputs: [], outputs: [{ name: 'frames', type: 'frame', required: false }, { name: 'events', type: 'event', required: false }], params: [] },
  'k.sink': {
    kind: 'k.sink',
    category: 'output',
    title: 'Sink',
    description: '',
    inputs: [
      { name: 'frames', type: 'frame', required: true },
      { name: 'detections', type: 'detections', required: false },
      { name: 'anything', type: 'any', required: false },
    ],
    outputs: [{ name: 'frames', type: 'frame', required: false }],
    params: [],
  },
};
const kinds: Record<string, string> = { a: 'k.src', b: 'k.sink', c: 'k.sink', u: 'k.unknown' };
const test = (source: string, sourceHandle: string, target: string, targetHandle: string) =>
  can_connect(registry, (id) => kinds[id], { source, sourceHandle, target, targetHandle });

describe('port compatibility', () => {
  it.each([
    ['frame', 'frame', true],
    ['frame', 'any', true],
    ['any', 'detections', true],
    ['frame', 'detections', false],
    ['event', 'model', false],
  ])('%s into %s: %s', (a, b, ok) => {
    expect(PortTypeCompat(a, b)).toBe(ok);
  });
});

describe('connection test', () => {
  it.each([
    ['frame output to frame input', ['a', 'frames', 'b', 'frames'], true],
    ['frame output to an any input', ['a', 'frames', 'b', 'anything'], true],
    ['frame output to a detections input', ['a', 'frames', 'b', 'detections'], false],
    ['a block to itself', ['b', 'frames', 'b', 'frames'], false],
    ['an output that does not exist', ['a', 'nope', 'b', 'frames'], false],
    ['an input used as output', ['b', 'detections', 'c', 'detections'], false],
    ['a block of unknown kind', ['a', 'frames', 'u', 'frames'], false],
    ['a collapsed group boundary handle', ['group:1', 'out:a.frames', 'b', 'frames'], true],
    ['a group handle that names the target itself', ['group:1', 'out:b.frames', 'b', 'frames'], false],
  ])('%s', (_name, [s, sh, t, th], ok) => {
    expect(test(s, sh, t, th)).toBe(ok);
  });

  it('reads block ids with dots out of group handles', () => {
    expect(resolve_end('group:1', 'in:my.block.frames')).toEqual({ node: 'my.block', port: 'frames' });
    expect(resolve_end('b', 'frames')).toEqual({ node: 'b', port: 'frames' });
  });

  it('never wires the same two ports twice', () => {
    const once = connect_wire([], { source: 'a', sourceHandle: 'frames', target: 'b', targetHandle: 'frames' });
    const twice = connect_wire(once, { source: 'group:1', sourceHandle: 'out:a.frames', target: 'b', targetHandle: 'frames' });
    expect(twice).toBe(once);
    expect(once).toEqual([{ id: 'a.frames->b.frames', source: 'a', sourceHandle: 'frames', target: 'b', targetHandle: 'frames' }]);
  });
});
