import { describe, expect, it } from 'vitest';
import { apply_product_borders, heatmap_defaults, product_border_block, PRODUCT_BORDERS_WIRING } from '../src/evaluation/apply';
import {
  best_product_borders,
  border_pairs,
  border_setting,
  current_border,
  pair_tone,
  per_product_mode,
  product_counts,
  product_names,
} from '../src/evaluation/products';
import { parts_list, tally_results, type EvaluationRow, type Judged } from '../src/evaluation/results';

let n = 0;
function row(product: string | undefined, truth: 'good' | 'bad' | undefined, a?: Judged, recognised?: string): EvaluationRow {
  n++;
  return { source: 'cam', frame: n, part: `p${n}`, product, truth, a, recognised };
}

describe('borders per product', () => {
  it('lists products by code units and turns per-product mode on only when products were recognised', () => {
    const rows = [row('cup', 'good'), row('Bowl', 'good'), row('', 'bad'), row('cup', 'bad'), row(undefined, 'good')];
    expect(product_names(rows)).toEqual(['Bowl', 'cup']);
    expect(per_product_mode(rows, product_names(rows))).toBe(false);
    const recognised = [...rows, row('cup', 'good', undefined, 'cup')];
    expect(per_product_mode(recognised, product_names(recognised))).toBe(true);
    expect(per_product_mode([row('cup', 'good', undefined, 'cup')], ['cup'])).toBe(false);
  });

  it('shows the picked product’s own border, else the base', () => {
    const cases: [Record<string, number>, string, number][] = [
      [{}, '', 0.5],
      [{}, 'cup', 0.5],
      [{ cup: 0.3 }, 'cup', 0.3],
      [{ cup: 0.3 }, 'bowl', 0.5],
      [{ cup: 0.3 }, '', 0.5],
    ];
    for (const [own, picked, want] of cases) expect(current_border(0.5, own, picked)).toBe(want);
    expect(border_setting(0.4, {})).toBe(0.4);
    expect(border_setting(0.4, { cup: 0.3 })).toEqual({ base: 0.4, products: { cup: 0.3 } });
  });

  it('gives each product its own best border and the base to one without scored truth', () => {
    const rows = [
      row('cup', 'good', { score: 0.2 }),
      row('cup', 'bad', { score: 0.6 }),
      row('bowl', undefined, { score: 0.9 }),
      row('bowl', 'bad', { verdict: 'fail' }),
    ];
    const best = best_product_borders(rows, ['bowl', 'cup'], 'a', 0.45);
    expect(best).toEqual({ bowl: 0.45, cup: 0.4 });
    expect(border_pairs(['bowl', 'cup', 'lid'], { cup: 0.4 }, 0.45)).toEqual([
      ['bowl', 0.45],
      ['cup', 0.4],
      ['lid', 0.45],
    ]);
  });

  it('judges every row by its product’s border in tallies and lists', () => {
    // Both parts score 0.6: a cup border of 0.7 passes the good cup, the base 0.5 fails the bad bowl.
    const rows = [row('cup', 'good', { score: 0.6 }), row('bowl', 'bad', { score: 0.6 })];
    const setting = border_setting(0.5, { cup: 0.7 });
    expect(tally_results(rows, 'a', setting)).toMatchObject({ right: 2, missed: 0, falseRejects: 0 });
    expect(parts_list(rows, 'a', setting, 'wrong', 'order')).toEqual([]);
    expect(parts_list(rows, 'a', 0.5, 'wrong', 'order').map((r) => r.product)).toEqual(['cup']);
  });

  it('counts the product table at the border setting', () => {
    const rows = [
      row('cup', 'good', { score: 0.2 }, 'cup'),
      row('cup', 'good', { score: 0.6 }, 'unknown'),
      row('cup', 'bad', { score: 0.8 }, 'cup'),
      row('cup', undefined, { score: 0.9 }, 'bowl'),
      row('bowl', 'bad', { score: 0.55 }, 'bowl'),
    ];
    const [bowl, cup] = product_counts(rows, ['bowl', 'cup'], 'a', border_setting(0.5, { bowl: 0.6 }));
    expect(cup).toEqual({ name: 'cup', parts: 4, good: 2, passed: 1, bad: 1, caught: 1, recognised: 2, unknown: 1 });
    expect(bowl).toEqual({ name: 'bowl', parts: 1, good: 0, passed: 0, bad: 1, caught: 0, recognised: 1, unknown: 0 });
  });

  it('tones a count pair', () => {
    const cases: [number, number, ReturnType<typeof pair_tone>][] = [
      [0, 0, undefined],
      [5, 5, 'good'],
      [9, 10, 'warning'],
      [8, 10, 'critical'],
      [0, 3, 'critical'],
    ];
    for (const [x, y, want] of cases) expect(pair_tone(x, y)).toBe(want);
  });
});

describe('writing borders per product into the graph', () => {
  const blocks = [
    { id: 'ev', kind: 'logic.evaluate', params: {} },
    { id: 'ad', kind: 'ai.anomaly', params: { model: 'models/set' } },
    { id: 'ad2', kind: 'ai.anomaly', params: { model: 'models/other' } },
    { id: 'ds', kind: 'source.dataset', params: { folder: 'datasets/visa', products: 'candle, cashew' } },
    { id: 'ds2', kind: 'source.dataset', params: { folder: 'datasets/other', products: '' } },
  ];
  const wire = (source: string) => ({ source, target: 'ev', targetHandle: 'events' });

  it('needs exactly one Anomaly Detection block on the events input', () => {
    const cases: [ReturnType<typeof wire>[], string | null][] = [
      [[], PRODUCT_BORDERS_WIRING],
      [[wire('ad'), wire('ad2')], PRODUCT_BORDERS_WIRING],
      [[{ source: 'ad', target: 'ev', targetHandle: 'compare' }], PRODUCT_BORDERS_WIRING],
      [[wire('ad'), wire('ad')], null],
    ];
    for (const [wires, error] of cases) {
      if (error) expect(() => product_border_block(blocks, wires, 'ev')).toThrow(error);
      else expect(product_border_block(blocks, wires, 'ev')).toBe('ad');
    }
  });

  it('sets both blocks to 0.5 and names what was written', () => {
    const done = apply_product_borders('ev', 'ad', 'models/set', ['candle', 'cashew']);
    expect(done.patches).toEqual([
      ['ev', { border: 0.5 }],
      ['ad', { threshold: 0.5 }],
    ]);
    expect(done.message).toBe('Wrote borders for candle, cashew into models/set, and set the blocks to 0.5. Run again: each product is judged by its own border.');
    expect(apply_product_borders('ev', 'ad', 'models/set', []).message).toMatch(/^Wrote borders for no product \(they were already set\) into models\/set/);
  });

  it('takes the heat-map defaults from the wired model and the first dataset block', () => {
    expect(heatmap_defaults(blocks, [wire('ad2'), wire('ad')], 'ev')).toEqual({ model: 'models/other', folder: 'datasets/visa', products: 'candle, cashew' });
    expect(heatmap_defaults(blocks.slice(0, 1), [], 'ev')).toEqual({ model: '', folder: '', products: '' });
  });
});
