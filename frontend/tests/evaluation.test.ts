import { describe, expect, it } from 'vitest';
import { apply_border, apply_confidence } from '../src/evaluation/apply';
import { low_threshold_warning, operating_point, pictures_with_mistakes, type DetectionImage } from '../src/evaluation/detections';
import {
  auroc_of_scores,
  best_border,
  classification_summary,
  disagreements,
  judge_part,
  parts_list,
  tally_results,
  type EvaluationRow,
  type Judged,
} from '../src/evaluation/results';

let n = 0;
function row(truth: 'good' | 'bad' | undefined, a?: Judged, b?: Judged, extra: Partial<EvaluationRow> = {}): EvaluationRow {
  n++;
  return { source: 'cam', frame: n, part: `p${n}`, truth, a, b, ...extra };
}

describe('border results', () => {
  it('judges parts at the border', () => {
    const cases: [EvaluationRow, number, ReturnType<typeof judge_part>][] = [
      [row('bad', { score: 0.5 }), 0.5, 'right'],
      [row('bad', { score: 0.49 }), 0.5, 'missed'],
      [row('good', { score: 0.5 }), 0.5, 'false_reject'],
      [row('good', { verdict: 'fail' }), 0.9, 'false_reject'],
      [row(undefined, { verdict: 'pass' }), 0.5, 'unknown'],
      [row('good', { class: 'x' }), 0.5, null],
      [row('good'), 0.5, null],
    ];
    for (const [r, b, want] of cases) expect(judge_part(r, 'a', b)).toBe(want);
  });

  it('tallies with borders per product', () => {
    const rows = [
      row('bad', { score: 0.6 }, undefined, { product: 'x' }),
      row('good', { score: 0.6 }, undefined, { product: 'y' }),
      row(undefined, { score: 0.9 }),
      row('good', {}),
    ];
    const t = tally_results(rows, 'a', { base: 0.5, products: { y: 0.7 } });
    expect(t).toMatchObject({ parts: 3, failed: 2, known: 2, bad: 1, right: 2, missed: 0, falseRejects: 0, recall: 1, precision: 1 });
  });

  it('separates scores and finds the best border', () => {
    const rows = [row('good', { score: 0.2 }), row('good', { score: 0.4 }), row('bad', { score: 0.8 })];
    expect(auroc_of_scores(rows, 'a')).toBe(1);
    expect(best_border(rows, 'a')).toBe(0.6);
    expect(auroc_of_scores([row('good', { score: 0.5 }), row('bad', { score: 0.5 })], 'a')).toBe(0.5);
    expect(auroc_of_scores([row('bad', { score: 0.5 })], 'a')).toBeNull();
    expect(best_border([row('bad', { score: 0 }), row('bad', { score: 0 })], 'a')).toBe(0);
    expect(best_border([row('good', { score: 0.3 })], 'a')).toBe(0.31);
    expect(best_border([row(undefined, { score: 0.3 })], 'a')).toBeNull();
  });

  it('filters, sorts and counts disagreements', () => {
    const rows = [
      row('bad', { score: 0.2 }, { verdict: 'fail' }, { part: 'item10' }),
      row('good', { score: 0.55 }, { score: 0.55 }, { part: 'item9' }),
      row(undefined, { verdict: 'fail' }, undefined, { part: 'item2' }),
    ];
    expect(disagreements(rows, 0.5)).toBe(1);
    const names = (f: Parameters<typeof parts_list>[3], s: Parameters<typeof parts_list>[4]) => parts_list(rows, 'a', 0.5, f, s).map((r) => r.part);
    expect(names('all', 'score_desc')).toEqual(['item2', 'item9', 'item10']);
    expect(names('all', 'name')).toEqual(['item2', 'item9', 'item10']);
    expect(names('all', 'order')).toEqual(['item10', 'item9', 'item2']);
    expect(names('wrong', 'order')).toEqual(['item10', 'item9']);
    expect(names('near', 'order')).toEqual(['item9']);
    expect(names('disagree', 'order')).toEqual(['item10']);
    expect(names('unknown', 'order')).toEqual(['item2']);
  });
});

describe('classification results', () => {
  it('builds the matrix with unsure last and out of the per-class table', () => {
    const rows = [
      row('good', { class: 'good', confidence: 0.9 }),
      row('bad', { class: 'good', confidence: 0.8 }),
      row('bad', { class: 'unsure' }),
      row(undefined, { class: 'bad' }, undefined, { product: 'bad' }),
      row(undefined, { class: 'bad' }),
    ];
    const s = classification_summary(rows);
    expect(s.names).toEqual(['bad', 'good', 'unsure']);
    expect(s.matrix).toEqual([
      [1, 1, 1],
      [0, 1, 0],
      [0, 0, 0],
    ]);
    expect(s).toMatchObject({ right: 2, known: 4, mistakes: 2, unsure: 1, accuracy: 0.5 });
    expect(s.perClass.map((c) => c.name)).toEqual(['bad', 'good']);
    expect(s.perClass[0]).toMatchObject({ pictures: 3, precision: 1 });
    expect(s.perClass[0].recall).toBeCloseTo(1 / 3);
    expect(s.macro.precision).toBeCloseTo(0.75);
  });
});

describe('detection results', () => {
  it('picks the operating point, lower confidence on a tie', () => {
    const curve = [0.46, 0.47, 0.48].map((c) => ({ confidence: c, precision: c, recall: 1 - c, f1: 0.5 }));
    expect(operating_point(curve, 0.47)?.confidence).toBe(0.47);
    expect(operating_point(curve, 0.475)?.confidence).toBe(0.47);
    expect(operating_point([], 0.5)).toBeNull();
  });

  it('warns about a high lowest score only above 0.2', () => {
    expect(low_threshold_warning(0.3)).toContain('no boxes below 0.30');
    expect(low_threshold_warning(0.2)).toBeNull();
    expect(low_threshold_warning(null)).toBeNull();
  });

  it('lists pictures with mistakes, worst first', () => {
    const img = (name: string, missed: number, phantom: number): DetectionImage => ({
      name,
      labelled: 1,
      found: 0,
      mistakes: { missed, phantom, wrong_class: 0, misplaced: 0 },
      boxes: [],
      predictions: [],
    });
    const images = [img('a', 1, 0), img('b', 0, 3), img('c', 0, 0)];
    expect(pictures_with_mistakes(images, 'any').map((i) => i.name)).toEqual(['b', 'a']);
    expect(pictures_with_mistakes(images, 'missed').map((i) => i.name)).toEqual(['a']);
  });
});

describe('applying to the graph', () => {
  const blocks = [
    { id: 'ev', kind: 'logic.evaluate' },
    { id: 'ad', kind: 'ai.anomaly' },
    { id: 'det', kind: 'ai.detect' },
    { id: 'de', kind: 'logic.evaluate_detections' },
  ];
  it('sets the border on the block and the anomaly blocks feeding its events', () => {
    const done = apply_border(blocks, [{ source: 'ad', target: 'ev', targetHandle: 'events' }], 'ev', 0.98765);
    expect(done.patches).toEqual([
      ['ev', { border: 0.988 }],
      ['ad', { threshold: 0.95 }],
    ]);
    expect(done.message).toBe('Set 0.988 on ev, ad (Area threshold). Run again to judge by it.');
    expect(apply_border(blocks, [], 'ev', 0.5).message).toBe('Set 0.500 on ev. Run again to judge by it.');
  });
  it('sets the confidence on the Detect blocks wired straight in', () => {
    const done = apply_confidence(blocks, [{ source: 'det', target: 'de', targetHandle: 'detections' }], 'de', 0.02);
    expect(done.patches).toEqual([['det', { threshold: 0.05 }]]);
    expect(done.message).toBe('Set Threshold 0.02 on det. For the next evaluation, set it back to 0.05 so the curves are complete.');
    expect(apply_confidence(blocks, [], 'de', 0.5)).toEqual({ patches: [], message: "No Detect block is wired straight into this one; set its Threshold by hand." });
  });
});
