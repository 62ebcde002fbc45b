import { describe, expect, it } from 'vitest';
import type { DatasetSummary, SummaryProduct } from '../src/training/anomaly';
import {
  classifier_classes,
  classifier_problem,
  classifier_result_line,
  cnn_event,
  cnn_start,
  minutes_text,
  quick_progress_text,
  switch_output,
  validation_advice,
} from '../src/training/classifier';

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
const summary = (products: SummaryProduct[], split: string | null = null): DatasetSummary => ({
  pictures: 0,
  kind: 'folders',
  label: 'folders',
  root: '/d',
  split_from: split,
  products,
});

describe('classifier classes', () => {
  it('takes named products as classes, else good and bad', () => {
    const cases: [DatasetSummary, { name: string; train: number; test: number }[]][] = [
      [summary([prod('cat', { unlabelled: 10 }), prod('dog', { unlabelled: 1, train_good: 1 })]), [
        { name: 'cat', train: 10, test: 0 },
        { name: 'dog', train: 2, test: 0 },
      ]],
      [summary([prod('cat', { train_unlabelled: 8, test_unlabelled: 2, unlabelled: 50 }), prod('dog', { train_bad: 3, test_bad: 1 })], 'test/'), [
        { name: 'cat', train: 8, test: 2 },
        { name: 'dog', train: 3, test: 1 },
      ]],
      [summary([prod('', { good: 4, bad: 0, test_good: 1 })]), [{ name: 'good', train: 4, test: 1 }]],
      [summary([prod('', { train_good: 5, good: 9, train_bad: 2, test_bad: 1 })], 'split.csv'), [
        { name: 'good', train: 5, test: 0 },
        { name: 'bad', train: 2, test: 1 },
      ]],
    ];
    for (const [s, want] of cases) expect(classifier_classes(s)).toEqual(want);
  });

  it('names the first problem', () => {
    const two = [
      { name: 'cat', train: 10, test: 0 },
      { name: 'dog', train: 1, test: 0 },
    ];
    const cases: [typeof two, string[], string, string | null][] = [
      [two.slice(0, 1), ['cat'], 'o', 'A classifier needs at least two classes: a subfolder of pictures per class.'],
      [two, ['cat'], 'o', 'Tick at least two classes.'],
      [two, ['cat', 'dog'], 'o', 'Each class needs at least 2 training pictures (20+ work well).'],
      [[two[0], { ...two[1], train: 2 }], ['cat', 'dog'], ' ', 'Choose where to save the model.'],
      [[two[0], { ...two[1], train: 2 }], ['cat', 'dog'], 'o', null],
    ];
    for (const [classes, ticked, out, want] of cases) expect(classifier_problem(classes, ticked, out)).toBe(want);
  });

  it('switches the output ending with the method', () => {
    expect([switch_output('models/pets-classifier', true), switch_output('models/pets-cnn', false), switch_output('models/mine', true)]).toEqual([
      'models/pets-cnn',
      'models/pets-classifier',
      'models/mine',
    ]);
  });
});

describe('classifier progress and results', () => {
  it('follows the quick stages', () => {
    expect(quick_progress_text(null)).toEqual({ text: 'Starting…', fraction: null });
    expect(quick_progress_text({ stage: 'features', done: 5, total: 20 })).toEqual({ text: 'Reading pictures: 5 of 20', fraction: 0.25 });
    expect(quick_progress_text({ stage: 'validating' }).text).toBe('Checking it on pictures it didn’t learn from…');
  });

  it('builds the CNN state from recipe events', () => {
    let s = cnn_start();
    const events: Record<string, unknown>[] = [
      { event: 'installing', message: 'uv sync' },
      { event: 'status', message: 'Epoch 1' },
      { event: 'progress', done: 1, total: 4 },
      { event: 'metric', name: 'val_loss', step: 1, value: 0.8 },
      { event: 'metric', name: 'val_loss', step: null, value: 0.7 },
      { event: 'metric', name: 'accuracy', step: 1, value: null },
      { event: 'unknown' },
    ];
    const seen = events.map((e) => (s = cnn_event(s, e)));
    expect(seen[0]).toMatchObject({ status: 'Installing the training environment (first time only)…', install: 'uv sync' });
    expect(seen[1]).toMatchObject({ status: 'Epoch 1', install: null });
    expect(s).toMatchObject({ done: 1, total: 4, curves: { x: 'epoch', series: [{ name: 'val_loss', lower_is_better: true, points: [[1, 0.8]] }] } });
    expect(cnn_event(s, { event: 'stopping' }).status).toBe('Stopping after this step; the model so far is saved…');
  });

  it('writes the result line and the advice', () => {
    expect([minutes_text(120), minutes_text(100), minutes_text(3)]).toEqual(['2', '1.7', '0.1']);
    expect(classifier_result_line({ classes: 3, pictures: 1234, unreadable: 2, method: 'compared on cpu' })).toBe(
      '3 classes from 1,234 pictures, 2 unreadable · compared on cpu.',
    );
    expect(classifier_result_line({ classes: 2, pictures: null, unreadable: 0, method: 'm' })).toBe('2 classes · m.');
    expect(validation_advice(0.9, false)).toBeNull();
    expect(validation_advice(0.5, false)).toMatch(/Fine-tuned CNN \(above\)/);
    expect(validation_advice(0.5, true)).toMatch(/more epochs/);
  });
});
