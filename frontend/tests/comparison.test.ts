import { describe, expect, it } from 'vitest';
import type { ParamSpec } from '../src/client/types';
import {
  cell_stats,
  cell_text,
  comparison_csv,
  numeric_summary_keys,
  parse_sweep_values,
  run_folder_name,
  sweep_combinations,
  sweep_value_names,
  type FinishedRun,
  type SweepAxis,
} from '../src/training/comparison';

const spec = (type: string, o: Record<string, unknown> = {}) => ({ key: 'k', label: 'Epochs', type, default: 0, ...o }) as unknown as ParamSpec;

describe('typed comparison values', () => {
  it('parses by type and names the fault', () => {
    const cases: [ParamSpec, string, unknown][] = [
      [spec('integer', { min: 1, max: 100 }), '2, 5, 10, 40', [2, 5, 10, 40]],
      [spec('integer', { min: 1, max: 100 }), '2.5', 'Epochs: 2.5 is not a whole number'],
      [spec('integer', { min: 1, max: 100 }), '200', 'Epochs: 200 is outside 1–100'],
      [spec('number'), 'x', 'Epochs: “x” is not a number'],
      [spec('number'), ' , ', 'Epochs: type at least one value'],
      [spec('number'), '1, 1', 'Epochs: a value is listed twice'],
      [spec('bool'), 'Yes, off', [true, false]],
      [spec('bool'), 'maybe', 'Epochs: use true or false'],
      [spec('select', { options: ['a', 'b'] }), 'a\nc', 'Epochs: “c” is not one of a, b'],
      [spec('text'), 'a, b', ['a, b']],
      [spec('text'), 'a\nNone', ['a', '']],
      [spec('augment'), 'flip=h\nnone', ['flip=h', '']],
      [spec('augment'), 'rotate=999', 'Epochs: rotate must be between 0 and 180'],
    ];
    for (const [s, text, want] of cases) expect(parse_sweep_values(s, text), text).toEqual(want);
  });

  it('names values by their file names', () => {
    expect(sweep_value_names(['runs/a/model.onnx', 'runs/b/model.onnx'])).toEqual(['a-model', 'b-model']);
    expect(sweep_value_names(['x.png', 'y.png', '', 3, true])).toEqual(['x', 'y', 'none', '3', 'true']);
  });

  it('builds combinations with seeds and safe folders', () => {
    const a: SweepAxis = { key: 'lr', label: 'LR', values: [0.1, 0.01, 0.001], names: ['0.1', '0.01', '0.001'] };
    const b: SweepAxis = { key: 'net', label: 'Net', values: ['x y', 'z/w'], names: ['x y', 'z/w'] };
    const all = sweep_combinations({ base: 1 }, [a, b], 3, 'seed');
    expect(all).toHaveLength(18);
    expect(all[0]).toEqual({ names: ['0.1', 'x y'], seed: 0, params: { base: 1, lr: 0.1, net: 'x y', seed: 0 }, folder: 'lr-0.1_net-x-y_seed-0' });
    expect(all[3].folder).toBe('lr-0.1_net-z-w_seed-0');
    const once = sweep_combinations({}, [a], 1, 'seed');
    expect(once.map((c) => [c.seed, c.folder, 'seed' in c.params])).toEqual([
      [null, 'lr-0.1', false],
      [null, 'lr-0.01', false],
      [null, 'lr-0.001', false],
    ]);
    expect(sweep_combinations({}, [], 1, null)[0].folder).toBe('run');
    expect(run_folder_name('a'.repeat(200))).toHaveLength(120);
  });
});

const run = (names: string[], summary: Record<string, unknown>, extra: Partial<FinishedRun> = {}): FinishedRun => ({
  combination: { names, seed: null, params: { lr: Number(names[0]) }, folder: `lr-${names[0]}` },
  summary,
  seconds: 12.34,
  stopped: false,
  ...extra,
});

describe('comparison results', () => {
  it('offers scores that are numbers in every run', () => {
    const runs = [run(['1'], { acc: 0.9, note: 'x', loss: 1 }), run(['2'], { acc: 0.8, note: 2, loss: 'n/a' })];
    expect(numeric_summary_keys(runs)).toEqual(['acc']);
    expect(numeric_summary_keys([])).toEqual([]);
  });

  it('summarises cells as mean ± sample deviation', () => {
    const stats = cell_stats([run(['1'], { acc: 0.8 }), run(['1'], { acc: 0.9 }), run(['2'], { acc: 0.5 })], 'acc');
    const one = stats.get('["1"]')!;
    expect(one.mean).toBeCloseTo(0.85);
    expect(one.sd).toBeCloseTo(Math.sqrt(0.005));
    expect(cell_text(one)).toBe('0.850 ± 0.071');
    expect(cell_text(stats.get('["2"]'))).toBe('0.500');
    expect(cell_text(undefined)).toBe('…');
  });

  it('writes CSV with quoted cells', () => {
    const axes: SweepAxis[] = [{ key: 'lr', label: 'LR', values: [1, 2], names: ['1', '2'] }];
    const csv = comparison_csv(axes, [run(['1'], { acc: 0.9, note: 'a, "b"' }), run(['2'], { acc: 0.8, extra: 1 }, { stopped: true })]);
    expect(csv).toBe(
      'lr,seed,acc,note,extra,seconds,stopped,folder\n' + '1,,0.9,"a, ""b""",,12.3,false,lr-1\n' + '2,,0.8,,1,12.3,true,lr-2\n',
    );
  });
});
