import { describe, expect, it } from 'vitest';
import { BuiltinCatalog } from '../src/client/catalog';
import type { NodeSpec } from '../src/client/types';
import { first_port_for, rank_kinds, score_node_match } from '../src/palette/search';

const kinds = Object.values(BuiltinCatalog);
const spec = (kind: string) => BuiltinCatalog[kind];
const titles = (list: NodeSpec[]) => list.map((k) => k.title);
const scored = (query: string) => rank_kinds(kinds, query).map((k) => [k.title, score_node_match(k, query)] as const);

function made(title: string, extra: Partial<NodeSpec> = {}): NodeSpec {
  return { kind: 'x.made', category: 'transform', title, description: '', inputs: [], outputs: [], params: [], ...extra };
}

describe('score of one word', () => {
  it.each([
    ['the title starts with it', made('Blur Faces'), 'blur', 100],
    ['the title starts with it and a keyword equals it', made('Blur', { keywords: ['blur'] }), 'blur', 105],
    ['a word part of the title starts with it', made('Colour_Range'), 'range', 70],
    ['parts split at "/", "." and "-" too', made('Rotate / Flip'), 'flip', 70],
    ['the title contains it', made('Unsharp'), 'sharp', 50],
    ['a keyword starts with it', made('Zone', { keywords: ['geofence'] }), 'geo', 40],
    ['a word part of a keyword starts with it', made('Zone', { keywords: ['restricted area'] }), 'area', 40],
    ['a keyword contains it', made('Zone', { keywords: ['geofence'] }), 'fence', 30],
    ['the kind id contains it', made('Zone', { kind: 'logic.zone_rule' }), 'rule', 25],
    ['the category label starts with it', made('Zone', { category: 'output' }), 'outp', 25],
    ['the description contains it', made('Zone', { description: 'a polygon on the picture' }), 'polygon', 10],
    ['four letters in the title in order', made('Threshold'), 'thrs', 5],
    ['three letters never count in order', made('Threshold'), 'thd', 0],
    ['nothing', made('Threshold'), 'zzz', 0],
  ])('%s', (_name, kind, word, score) => {
    expect(score_node_match(kind, word)).toBe(score);
  });
});

describe('ranking the catalogue', () => {
  it('puts the title match first, then word-part matches by title, then weaker matches', () => {
    const list = scored('detect');
    expect(list.slice(0, 4)).toEqual([
      ['Detect', 100],
      ['Anomaly Detection', 70],
      ['Edge Detection', 70],
      ['Evaluate Detections', 70],
    ]);
    expect(list.slice(4).every(([, s]) => s < 70)).toBe(true);
  });

  it('adds the keyword bonus', () => {
    expect(scored('count')[0]).toEqual(['Counter', 105]);
    expect(scored('mask').slice(0, 3)).toEqual([
      ['Mask Logic', 105],
      ['Area Mask', 75],
      ['Clean Mask', 70],
    ]);
  });

  it('keeps only kinds that match every word, summing their scores', () => {
    const list = rank_kinds(kinds, '  Blob   COUNT ');
    expect(titles(list)).toEqual(['Blob Analysis']);
    expect(score_node_match(list[0], 'blob') + score_node_match(list[0], 'count')).toBe(145);
  });

  it('lists every kind by title for an empty query', () => {
    const list = rank_kinds(kinds, '   ');
    expect(list).toHaveLength(kinds.length);
    expect(titles(list)).toEqual([...titles(list)].sort((a, b) => a.localeCompare(b)));
  });

  it('offers only kinds that can take a dragged wire, and finds the port to wire', () => {
    const fromFrames = { side: 'output' as const, type: 'frame', node: 'cam', port: 'frames' };
    const list = rank_kinds(kinds, '', fromFrames);
    expect(list.length).toBeGreaterThan(0);
    expect(list.every((k) => k.inputs.some((p) => p.type === 'frame' || p.type === 'any'))).toBe(true);
    expect(titles(list)).not.toContain('Video / Camera');
    expect(first_port_for(spec('out.preview'), fromFrames)).toBe('frames');

    const intoEvents = { side: 'input' as const, type: 'event', node: 'csv', port: 'events' };
    const producers = rank_kinds(kinds, '', intoEvents);
    expect(producers.every((k) => k.outputs.some((p) => p.type === 'event' || p.type === 'any'))).toBe(true);
    expect(first_port_for(spec('logic.counter'), intoEvents)).toBe('events');
  });
});
