import { describe, expect, it } from 'vitest';
import {
  anomaly_progress_text,
  anomaly_result_texts,
  combiner_name,
  dataset_problem,
  few_pictures_warning,
  folder_problem,
  folder_result_cells,
  folder_progress_text,
  folder_summary_text,
  good_training_pictures,
  panel_output,
  propose_per_product,
  trainable_products,
  type DatasetSummary,
  type ScannedFolder,
  type SummaryProduct,
} from '../src/training/anomaly';

describe('anomaly progress', () => {
  it('turns payloads into a line and a fraction', () => {
    const cases: [object | null, string, number | null][] = [
      [null, 'Starting…', null],
      [{ stage: 'loading' }, 'Loading the backbone (the first time on a GPU this builds an engine, about a minute)…', null],
      [{ stage: 'features', done: 3, total: 12 }, 'Reading pictures: 3 of 12', 0.25],
      [{ stage: 'features', done: 0, total: 0 }, 'Reading pictures: 0 of 0', 0],
      [{ stage: 'bank', done: 1, total: 2, pass: 1 }, 'Choosing representative patches (for calibration)', 0.5],
      [{ stage: 'bank', done: 2, total: 2, pass: 2 }, 'Choosing representative patches (final)', 1],
      [{ stage: 'calibrating' }, 'Setting the threshold on held-back pictures…', null],
      [{ stage: 'saving' }, 'Saving…', null],
    ];
    for (const [p, text, fraction] of cases) expect(anomaly_progress_text(p)).toEqual({ text, fraction });
    expect(folder_progress_text({ stage: 'saving', products: 3, product: 1, name: 'cup' })).toBe('Product 2 of 3 · cup — Saving…');
    expect(folder_progress_text({ stage: 'saving', products: 1, product: 0, name: 'cup' })).toBe('Saving…');
  });
});

const panelReply = { dir: 'models/x', model_param: 'models/x', images: 0, bank_size: 12345, held_out_scores: [0.1, 0.234], skipped_ng: 0, unreadable: 0, augmented: 0 };

describe('folder dialog result', () => {
  it('reads as a sentence per product and warns when any model had fewer than 100 pictures', () => {
    expect(folder_result_cells({ images: 20, held_out_scores: [0.31, 0.478], unreadable: 0 }).join(' ')).toBe(
      'Learned from 20 good pictures; the held-back check pictures scored up to 0.48 (fails from 0.5)',
    );
    expect(folder_result_cells({ images: 20, held_out_scores: [], unreadable: 2 })[1]).toBe(
      'the held-back check pictures scored up to 0.00 (fails from 0.5) · 2 unreadable',
    );
    expect(few_pictures_warning([150, 15])).toBe(anomaly_result_texts({ ...panelReply, images: 60 }).few);
    expect(few_pictures_warning([100, 300])).toBeNull();
  });
});

describe('anomaly panel result', () => {
  it('reports what was learned and warns on small sets', () => {
    const base = panelReply;
    const few = anomaly_result_texts({ ...base, images: 60 });
    expect(few.learned).toBe(' Learned from 60 good pictures (12,345 reference patches).');
    expect(few.check.startsWith('The 2 good check pictures held back from training scored 0.10, 0.23; the threshold')).toBe(true);
    expect(few.few).toMatch(/^With fewer than 100 pictures/);
    const all = anomaly_result_texts({ ...base, images: 150, skipped_ng: 2, unreadable: 1, augmented: 300 });
    expect(all.learned).toBe(' Learned from 150 good pictures (12,345 reference patches), skipped 2 marked NG, 1 unreadable plus 300 changed copies.');
    expect(all.few).toBeNull();
    expect([panel_output('/data/cups/'), panel_output('C:\\data\\bolts'), panel_output('/')]).toEqual([
      'models/cups-anomaly',
      'models/bolts-anomaly',
      'models/dataset-anomaly',
    ]);
  });
});

const f = (path: string, pictures: number, looks_bad = false): ScannedFolder => ({ path, pictures, looks_bad });

describe('folder training', () => {
  it('proposes one model per product only for clean product folders', () => {
    const scan = [f('a/good', 10), f('b/good', 8), f('defects/scratch', 4, true)];
    const start = scan.filter((x) => !x.looks_bad);
    expect(propose_per_product(start)).toBe(true);
    expect(propose_per_product([f('', 5), ...start])).toBe(false);
    expect(propose_per_product([f('a/good', 5), f('a/more', 5)])).toBe(false);
    expect(folder_summary_text(start, true)).toBe('2 products: a (10), b (8)');
    expect(folder_summary_text(start, false)).toBe('One model from 18 pictures');
  });

  it('names the first problem of the folder view', () => {
    const cases: [ScannedFolder[], boolean, string, string | null][] = [
      [[], false, 'out', 'Tick at least one folder of good pictures.'],
      [[f('', 9), f('a/x', 9)], true, 'out', 'Pictures directly in the chosen folder belong to no product: untick them, or train one model.'],
      [[f('a/x', 9), f('a/y', 9)], true, 'out', 'Only one product is ticked: train one model instead.'],
      [[f('a/x', 9), f('b/y', 4)], true, 'out', 'Each model needs at least 5 good pictures.'],
      [[f('', 4)], false, 'out', 'Each model needs at least 5 good pictures.'],
      [[f('', 5)], false, '  ', 'Choose where to save the model.'],
      [[f('a/x', 9), f('b/y', 5)], true, 'out', null],
    ];
    for (const [ticked, per, out, want] of cases) expect(folder_problem(ticked, per, out)).toBe(want);
  });

  it('counts good training pictures and checks ticked products', () => {
    const prod = (name: string, o: Partial<SummaryProduct>): SummaryProduct => ({
      name,
      good: 0,
      bad: 0,
      unlabelled: 0,
      train_good: 0,
      train_bad: 0,
      train_unlabelled: 0,
      test_good: 0,
      test_bad: 0,
      test_unlabelled: 0,
      ...o,
    });
    const cup = prod('cup', { good: 2, train_good: 3, test_good: 4 });
    expect([good_training_pictures(cup, true), good_training_pictures(cup, false)]).toEqual([3, 9]);
    const summary: DatasetSummary = { pictures: 20, kind: 'mvtec', label: 'MVTec AD', root: '/d', split_from: 'train/test', products: [cup, prod('', { train_good: 10 })] };
    expect(dataset_problem(summary, [], 'o')).toBe('Tick at least one product.');
    expect(dataset_problem(summary, ['cup'], 'o')).toBe('cup has fewer than 5 good pictures to train on.');
    expect(dataset_problem({ ...summary, products: [prod('', { train_good: 2 })] }, [''], 'o')).toBe('The dataset has fewer than 5 good pictures to train on.');
    expect(dataset_problem(summary, [''], '')).toBe('Choose where to save the model.');
    expect(dataset_problem(summary, [''], 'o')).toBeNull();
    expect(trainable_products({ ...summary, products: [prod('x', { good: 5 })] })).toEqual([]);
  });

  it('names combined products after their model folder', () => {
    expect([combiner_name('models/cup-anomaly'), combiner_name('C:\\m\\lid\\'), combiner_name('x-anomaly-2')]).toEqual(['cup', 'lid', 'x-anomaly-2']);
  });
});
