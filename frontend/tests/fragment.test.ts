import { describe, expect, it } from 'vitest';
import type { ProjectDocument } from '../src/document/document';
import { fragment_of, parse_fragment, place_fragment } from '../src/document/fragment';

const doc: ProjectDocument = {
  version: 1,
  nodes: [
    { id: 'cam', kind: 'source.media', params: { source: 'test' }, ui: { x: 100, y: 50 } },
    { id: 'cam2', kind: 'source.media', params: {}, ui: { x: 300, y: 80, preview: true } },
    { id: 'out', kind: 'out.preview', params: {}, ui: { x: 500, y: 0 } },
  ],
  edges: [
    { from: { node: 'cam', port: 'frames' }, to: { node: 'cam2', port: 'frames' } },
    { from: { node: 'cam2', port: 'frames' }, to: { node: 'out', port: 'frames' } },
  ],
};

describe('graph fragments', () => {
  it('takes the chosen blocks in document order and only the wires between them', () => {
    const f = fragment_of(doc, new Set(['cam2', 'cam']))!;
    expect(f.zorq).toBe('fragment');
    expect(f.nodes.map((n) => n.id)).toEqual(['cam', 'cam2']);
    expect(f.edges).toEqual([doc.edges[0]]);
    expect(fragment_of(doc, new Set(['nothing']))).toBeUndefined();
  });

  it('pastes cam and cam2 over existing ones as cam3 and cam4, wired to each other', () => {
    const f = fragment_of(doc, new Set(['cam', 'cam2']))!;
    const placed = place_fragment(f, new Set(['cam', 'cam2', 'out']), { x: 1000, y: 1000 });
    expect(placed.nodes.map((n) => n.id)).toEqual(['cam3', 'cam4']);
    expect(placed.nodes.map((n) => n.ui)).toEqual([
      { x: 1000, y: 1000 },
      { x: 1200, y: 1030, preview: true },
    ]);
    expect(placed.edges).toEqual([{ from: { node: 'cam3', port: 'frames' }, to: { node: 'cam4', port: 'frames' } }]);
    placed.nodes[0].params.source = 'changed';
    expect(f.nodes[0].params.source).toBe('test');
  });

  it('counts a node without ui at the origin', () => {
    const placed = place_fragment(
      { zorq: 'fragment', version: 1, nodes: [{ id: 'a', kind: 'k.x', params: {} }, { id: 'b', kind: 'k.x', params: {}, ui: { x: 50, y: -20 } }], edges: [] },
      new Set(),
      { x: 10.4, y: 10 },
    );
    expect(placed.nodes.map((n) => [n.ui!.x, n.ui!.y])).toEqual([
      [10, 30],
      [60, 10],
    ]);
  });

  it.each([
    ['not JSON', 'cam'],
    ['another object', '{"version":1,"nodes":[]}'],
    ['another version', '{"zorq":"fragment","version":2,"nodes":[]}'],
    ['nodes not a list', '{"zorq":"fragment","version":1,"nodes":{}}'],
  ])('refuses %s', (_name, text) => {
    expect(parse_fragment(text)).toBeUndefined();
  });

  it('reads a fragment without edges', () => {
    expect(parse_fragment('{"zorq":"fragment","version":1,"nodes":[]}')).toEqual({ zorq: 'fragment', version: 1, nodes: [], edges: [] });
  });
});
