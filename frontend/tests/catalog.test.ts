import { describe, expect, it } from 'vitest';
import { BuiltinCatalog, CategoryLabels, default_params } from '../src/client/catalog';
import { StarterGraph } from '../src/document/document';

const specs = Object.values(BuiltinCatalog);

describe('built-in catalogue', () => {
  it('holds the 78 kinds of the registry, keyed by kind in byte order', () => {
    const counts: Record<string, number> = {};
    for (const s of specs) counts[s.category] = (counts[s.category] ?? 0) + 1;
    expect(counts).toEqual({ source: 6, transform: 30, ai: 7, measure: 12, logic: 13, output: 10 });
    const ids = Object.keys(BuiltinCatalog);
    expect(ids).toEqual([...ids].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
    for (const [id, s] of Object.entries(BuiltinCatalog)) expect(s.kind).toBe(id);
    expect(CategoryLabels.map(([c]) => c)).toEqual(['source', 'transform', 'ai', 'measure', 'logic', 'output']);
  });

  it('links a model folder for exactly the five model blocks', () => {
    const linked = specs.filter((s) => s.model).map((s) => [s.kind, s.model!.source]);
    expect(linked).toEqual([
      ['ai.anomaly', 'dataset'],
      ['ai.classify', 'dataset'],
      ['ai.detect', 'shipped'],
      ['ai.pixel_classify', 'recipe'],
      ['ai.segment', 'recipe'],
    ]);
    for (const s of specs.filter((x) => x.model)) expect(s.params.some((p) => p.key === s.model!.param)).toBe(true);
  });

  it('describes every parameter in a form the editors can use', () => {
    for (const s of specs) {
      expect(s.keywords?.length, s.kind).toBeGreaterThan(0);
      expect(new Set(s.params.map((p) => p.key)).size, s.kind).toBe(s.params.length);
      for (const side of [s.inputs, s.outputs]) expect(new Set(side.map((p) => p.name)).size, s.kind).toBe(side.length);
      for (const p of s.params) {
        const where = `${s.kind}.${p.key}`;
        if (p.type === 'number' || p.type === 'integer') {
          expect(p.min! <= (p.default as number) && (p.default as number) <= p.max!, where).toBe(true);
          expect('step' in p, where).toBe(p.type === 'number');
        } else if (p.type === 'select') {
          expect(p.options, where).toContain(p.default);
        } else if (p.type === 'bool') {
          expect(typeof p.default, where).toBe('boolean');
        } else {
          expect(typeof p.default, where).toBe('string');
        }
        if (p.type === 'path') expect(typeof p.directory, where).toBe('boolean');
        expect(p.hot === undefined || p.hot === true, where).toBe(true);
        expect(p.help === undefined || p.help !== '', where).toBe(true);
      }
    }
  });

  it('knows every block and port of the starter graph', () => {
    for (const n of StarterGraph.nodes) {
      const spec = BuiltinCatalog[n.kind];
      expect(spec, n.kind).toBeDefined();
      for (const key of Object.keys(n.params)) expect(spec.params.map((p) => p.key)).toContain(key);
    }
    for (const e of StarterGraph.edges) {
      const from = StarterGraph.nodes.find((n) => n.id === e.from.node)!;
      const to = StarterGraph.nodes.find((n) => n.id === e.to.node)!;
      expect(BuiltinCatalog[from.kind].outputs.map((p) => p.name)).toContain(e.from.port);
      expect(BuiltinCatalog[to.kind].inputs.map((p) => p.name)).toContain(e.to.port);
    }
  });

  it('starts new blocks from copies of the defaults', () => {
    const a = default_params(BuiltinCatalog, 'source.folder');
    expect(a).toMatchObject({ folder: 'data/images', files: '', loop: false, fps: 0 });
    expect(default_params(BuiltinCatalog, 'no.such')).toEqual({});
  });
});
