import { describe, expect, it } from 'vitest';
import type { ParamSpec } from '../src/client/types';
import {
  LOG_LINES,
  duration_text,
  effective_settings,
  read_recipe_settings,
  recipe_event,
  recipe_number_text,
  recipe_run_start,
  run_curves,
  write_recipe_settings,
  type Recipe,
} from '../src/training/recipe';

const recipe: Recipe = {
  id: 'seg',
  name: 'Seg',
  description: '',
  origin: 'builtin',
  params: [
    { key: 'epochs', label: 'Epochs', type: 'integer', default: 10 },
    { key: 'lr', label: 'LR', type: 'number', default: 0.01 },
  ] as ParamSpec[],
  inputs: {},
  produces: null,
  native: true,
};

const store = (entries: Record<string, string>) => ({ getItem: (k: string) => entries[k] ?? null });

describe('recipe run state', () => {
  it('follows recipe events', () => {
    let s = recipe_run_start();
    s = recipe_event(s, { event: 'installing', message: 'fetching torch' });
    expect(s).toMatchObject({ status: 'Installing the training environment (one time)…', install: 'fetching torch' });
    s = recipe_event(s, { event: 'status', message: 'Training' });
    expect(s).toMatchObject({ status: 'Training', install: null });
    s = recipe_event(s, { event: 'progress', done: 3, total: 10, label: 'epoch 3' });
    s = recipe_event(s, { event: 'metric', name: 'loss', value: 0.5, step: 4 });
    s = recipe_event(s, { event: 'metric', name: 'loss', value: 0.4, step: null });
    s = recipe_event(s, { event: 'metric', name: 'loss', value: null, step: 9 });
    s = recipe_event(s, { event: 'done' });
    expect(s).toMatchObject({ done: 3, total: 10, label: 'epoch 3' });
    expect(run_curves(s)).toEqual({ x: 'step', series: [{ name: 'loss', lower_is_better: true, points: [[4, 0.5], [2, 0.4]] }] });
    s = recipe_event(s, { event: 'stopping' });
    expect(s).toMatchObject({ stopping: true, status: 'Stopping; the result so far is kept…' });
  });

  it('keeps the last lines of the log', () => {
    let s = recipe_run_start();
    for (let i = 0; i < LOG_LINES + 5; i++) s = recipe_event(s, { event: 'output', line: `l${i}` });
    expect(s.log).toHaveLength(200);
    expect([s.log[0], s.log[199]]).toEqual(['l5', 'l204']);
    s = recipe_event(s, { event: 'output', line: 'last', skipped: 1234 });
    expect(s.log.slice(-2)).toEqual(['… 1234 lines not shown (all are in training.log)', 'last']);
  });
});

describe('remembered recipe settings', () => {
  it('reads what is still valid and falls back otherwise', () => {
    const cases: [Record<string, string>, { params: Record<string, unknown>; out: string }][] = [
      [{}, { params: {}, out: 'models/seg' }],
      [{ 'zorq.recipe.seg': '{broken' }, { params: {}, out: 'models/seg' }],
      [{ 'zorq.recipe.seg': '{"params":{"epochs":3,"gone":1},"out":""}' }, { params: { epochs: 3 }, out: 'models/seg' }],
      [{ 'zorq.recipe.seg': '{"params":[1],"out":"runs/x"}' }, { params: {}, out: 'runs/x' }],
    ];
    for (const [entries, want] of cases) expect(read_recipe_settings(recipe, store(entries))).toEqual(want);
    expect(effective_settings(recipe, { epochs: 3 })).toEqual({ epochs: 3, lr: 0.01 });
  });

  it('writes through and ignores a failing storage', () => {
    const saved: Record<string, string> = {};
    write_recipe_settings('seg', { params: { lr: 0.1 }, out: 'o' }, { setItem: (k, v) => (saved[k] = v) });
    expect(JSON.parse(saved['zorq.recipe.seg'])).toEqual({ params: { lr: 0.1 }, out: 'o' });
    expect(() =>
      write_recipe_settings('seg', { params: {}, out: 'o' }, {
        setItem: () => {
          throw new Error('full');
        },
      }),
    ).not.toThrow();
  });

  it('prints numbers and durations', () => {
    expect([recipe_number_text(3), recipe_number_text(123.4), recipe_number_text(1.23456), recipe_number_text(0.012345)]).toEqual(['3', '123', '1.235', '0.0123']);
    expect([duration_text(12.4), duration_text(89), duration_text(90), duration_text(600)]).toEqual(['12 s', '89 s', '2 min', '10 min']);
  });
});

describe('train block settings', () => {
  it('reads the settings text and the inputs that replace settings', async () => {
    const { block_settings, replaced_keys } = await import('../src/training/TrainNodeSettings');
    const cases: [unknown, Record<string, unknown>][] = [
      ['{"trees":4}', { trees: 4 }],
      ['not json', {}],
      ['[1,2]', {}],
      ['null', {}],
      [undefined, {}],
    ];
    for (const [text, want] of cases) expect(block_settings(text)).toEqual(want);
    const withInputs: Recipe = {
      ...recipe,
      inputs: { images: { label: 'pictures', required: true, replaces: ['folder', 'images'] }, targets: { label: 'masks', required: true, replaces: 'masks' } },
    };
    expect([...replaced_keys(withInputs)].sort()).toEqual(['folder', 'images', 'masks']);
  });
});
