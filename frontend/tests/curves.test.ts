import { describe, expect, it } from 'vitest';
import {
  add_curve_point,
  chart_number_text,
  curves_advice,
  hovered_x,
  layout_chart,
  line_path,
  lower_is_better_name,
  nearest_point,
  read_curves,
  type Curves,
  type Point,
} from '../src/training/curves';

const series = (name: string, ys: number[], lower = lower_is_better_name(name)) => ({
  name,
  lower_is_better: lower,
  points: ys.map((y, i): Point => [i + 1, y]),
});

describe('curve names and numbers', () => {
  it('knows which names fall when better', () => {
    const cases: [string, boolean][] = [
      ['val_loss', true],
      ['train/box_loss', true],
      ['RMSE', true],
      ['top1 err', true],
      ['lossless', false],
      ['precision', false],
      ['mAP50', false],
    ];
    for (const [name, want] of cases) expect(lower_is_better_name(name), name).toBe(want);
  });

  it('prints chart numbers', () => {
    const cases: [number, string][] = [
      [3, '3'],
      [-40, '-40'],
      [123.6, '124'],
      [1.005, '1.00'],
      [12.345, '12.35'],
      [0.123456, '0.123'],
      [0.9, '0.900'],
      [-0.0004567, '-0.000457'],
    ];
    for (const [v, want] of cases) expect(chart_number_text(v), String(v)).toBe(want);
  });

  it('adds points to named series', () => {
    let c: Curves = { x: 'step', series: [] };
    c = add_curve_point(c, 'loss', 1, 0.9);
    const before = c;
    c = add_curve_point(c, 'acc', 1, 0.5);
    c = add_curve_point(c, 'loss', 2, 0.7);
    expect(c).toEqual({
      x: 'step',
      series: [
        { name: 'loss', lower_is_better: true, points: [[1, 0.9], [2, 0.7]] },
        { name: 'acc', lower_is_better: false, points: [[1, 0.5]] },
      ],
    });
    expect(before.series[0].points).toHaveLength(1);
  });

  it('reads stored curves leniently', () => {
    expect(read_curves({ x: 'epoch', series: [{ name: 'a', lower_is_better: true, points: [[1, 2], [2, null], 'x'] }, { points: [] }] })).toEqual({
      x: 'epoch',
      series: [{ name: 'a', lower_is_better: true, points: [[1, 2]] }],
    });
    expect(read_curves(null)).toEqual({ x: 'epoch', series: [] });
  });
});

describe('chart layout', () => {
  it('draws shares on 0..1 with percent captions', () => {
    const l = layout_chart({ x: 'epoch', series: [series('mAP50', [0.12, 0.3, 0.41])] })!;
    const f = l.figures[0];
    expect([f.share, f.yLow, f.yHigh]).toEqual([true, 0, 1]);
    expect(f.grid.map((g) => g.label)).toEqual(['0.0%', '50.0%', '100.0%']);
    expect([f.valueText(f.last[1]), f.valueText(f.best[1]), f.best[0]]).toEqual(['41.0%', '41.0%', 3]);
    expect(f.mapY(0.41)).toBeCloseTo(98 - 0.41 * 90);
    expect(f.mapX(1)).toBe(38);
    expect(f.mapX(3)).toBe(252);
  });

  it('orders figures, styles them and drops empty series', () => {
    const l = layout_chart({
      x: 'epoch',
      series: [series('loss', [3, 2]), { name: 'empty', lower_is_better: false, points: [] }, series('acc', [0.1, 0.2])],
    })!;
    expect(l.figures.map((f) => [f.series.name, f.style])).toEqual([
      ['acc', 's1'],
      ['loss', 's2'],
    ]);
    expect(layout_chart({ x: 'epoch', series: [{ name: 'e', lower_is_better: false, points: [] }] })).toBeNull();
  });

  it('handles flat and single-point series', () => {
    const flat = layout_chart({ x: 'step', series: [{ name: 'loss', lower_is_better: true, points: [[5, 2], [5, 2]] }] })!;
    const f = flat.figures[0];
    expect(f.mapX(5)).toBe(38);
    expect(f.mapY(2)).toBe(98);
    expect(new Set(f.grid.map((g) => g.label)).size).toBe(1);
    const one = layout_chart({ x: 'step', series: [series('score', [7])] })!.figures[0];
    expect(one.path).toBe('');
    expect(one.best).toBe(one.last);
  });

  it('picks the earliest best point', () => {
    const up = layout_chart({ x: 'e', series: [series('acc', [0.5, 0.9, 0.9, 0.7])] })!.figures[0];
    const down = layout_chart({ x: 'e', series: [series('loss', [2, 1, 1, 3])] })!.figures[0];
    expect([up.best[0], down.best[0]]).toEqual([2, 2]);
  });

  it('maps the pointer to the nearest point', () => {
    const l = layout_chart({ x: 'e', series: [series('acc', [0.1, 0.2, 0.3, 0.4, 0.5])] })!;
    // An on-screen figure twice the drawing width: x 38 drawing units is at 76 px.
    expect(hovered_x(l, 76, 520)).toBe(1);
    expect(hovered_x(l, 504, 520)).toBe(5);
    const pts: Point[] = [[1, 0], [3, 0], [5, 0]];
    expect(nearest_point(pts, 2)).toEqual([1, 0]);
    expect(nearest_point(pts, 4.2)).toEqual([5, 0]);
  });
});

describe('long curves', () => {
  it('keeps ends and extremes of each column and draws sparse points as they are', () => {
    const id = (v: number) => v;
    expect(line_path([[1, 5], [2, 6], [3, 4]], id, id)).toBe('1,5 2,6 3,4');
    // Five points in one column: first, lowest, highest in their order, then last.
    expect(line_path([[10, 3], [10.01, 9], [10.02, 1], [10.03, 5], [10.04, 4]], id, id)).toBe('10,3 10,9 10,1 10,4');
    const many: Point[] = Array.from({ length: 10000 }, (_, k) => [k, k === 5000 ? 50 : Math.sin(k)]);
    const l = layout_chart({ x: 'step', series: [{ name: 'loss', lower_is_better: true, points: many }] })!;
    const drawn = l.figures[0].path.split(' ');
    expect(drawn.length).toBeLessThan(4 * 4 * 214 + 8);
    expect(drawn[0]).toBe(`38,${Math.round(l.figures[0].mapY(0) * 10) / 10}`);
    expect(drawn).toContain(`${Math.round(l.figures[0].mapX(5000) * 10) / 10},8`);
  });
});

describe('advice under finished curves', () => {
  it('tells whether longer training or variety helps', () => {
    const falling = series('loss', [1, 0.8, 0.6, 0.5, 0.4, 0.3]);
    const cases: [Curves['series'], string | null][] = [
      [[series('accuracy', [0.8, 0.86, 0.9, 0.93])], 'accuracy was still improving at the end: training longer would probably help.'],
      [
        [series('accuracy', [0.5, 0.9, 0.8, 0.7, 0.6, 0.55]), falling],
        'accuracy peaked early and fell while the loss kept falling: the model started to memorise the training pictures (overfitting). More varied pictures or augmentation help; the best epoch is the one kept.',
      ],
      [[series('accuracy', [0.5, 0.9, 0.8, 0.7, 0.6, 0.55])], 'accuracy peaked at the marked point and fell after it; the best one is the one kept.'],
      [[series('accuracy', [0.5, 0.9, 0.8, 0.7, 0.6, 0.55]), series('loss', [1, 0.5, 0.6, 0.7, 0.8, 0.9])], 'accuracy peaked at the marked point and fell after it; the best one is the one kept.'],
      [[series('accuracy', [0.8, 0.9, 0.9])], null],
      [[series('accuracy', [0.9, 0.9, 0.9, 0.9])], null],
      [[falling], null],
    ];
    for (const [s, want] of cases) expect(curves_advice({ x: 'epoch', series: s })).toBe(want);
  });
});
