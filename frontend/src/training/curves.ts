// Training curves: the record the back end stores, and the arithmetic of the chart drawn from it.

export type Point = [number, number];
export interface Series {
  name: string;
  lower_is_better: boolean;
  points: Point[];
}
export interface Curves {
  x: string;
  series: Series[];
}

// Drawing units; the svg scales with its box.
export const CHART = { width: 260, height: 120, left: 38, right: 8, top: 8, bottom: 22 } as const;
export const PLOT_X0 = CHART.left;
export const PLOT_X1 = CHART.width - CHART.right;
export const PLOT_Y0 = CHART.top;
export const PLOT_Y1 = CHART.height - CHART.bottom;
const PLOT_W = PLOT_X1 - PLOT_X0;
const PLOT_H = PLOT_Y1 - PLOT_Y0;

const LOWER_WORDS = new Set(['loss', 'error', 'err', 'mae', 'mse', 'rmse']);

export function lower_is_better_name(name: string): boolean {
  return name
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .some((part) => LOWER_WORDS.has(part));
}

export function add_curve_point(curves: Curves, name: string, x: number, y: number): Curves {
  const i = curves.series.findIndex((s) => s.name === name);
  if (i < 0) {
    return { x: curves.x, series: [...curves.series, { name, lower_is_better: lower_is_better_name(name), points: [[x, y]] }] };
  }
  const series = curves.series.slice();
  series[i] = { ...series[i], points: [...series[i].points, [x, y]] };
  return { x: curves.x, series };
}

export function chart_number_text(v: number): string {
  if (Number.isInteger(v)) return String(v);
  const a = Math.abs(v);
  if (a >= 100) return v.toFixed(0);
  if (a >= 1) return v.toFixed(2);
  return v.toPrecision(3);
}

/** Reads a `training_curves` reply or a stored file; anything malformed yields no series. */
export function read_curves(raw: unknown): Curves {
  const r = (raw ?? {}) as { x?: unknown; series?: unknown };
  const series: Series[] = [];
  if (Array.isArray(r.series)) {
    for (const s of r.series as { name?: unknown; lower_is_better?: unknown; points?: unknown }[]) {
      if (!s || typeof s.name !== 'string') continue;
      const points: Point[] = Array.isArray(s.points)
        ? (s.points as unknown[]).filter(
            (p): p is Point => Array.isArray(p) && typeof p[0] === 'number' && typeof p[1] === 'number' && isFinite(p[0]) && isFinite(p[1]),
          )
        : [];
      series.push({ name: s.name, lower_is_better: s.lower_is_better === true, points });
    }
  }
  return { x: typeof r.x === 'string' ? r.x : 'epoch', series };
}

export interface FigureLayout {
  series: Series;
  style: string;
  share: boolean;
  yLow: number;
  yHigh: number;
  best: Point;
  last: Point;
  /** Grid lines at low, middle and high: drawing y and label. */
  grid: { y: number; label: string }[];
  /** Polyline points in drawing units (empty for a single point). */
  path: string;
  mapX: (x: number) => number;
  mapY: (y: number) => number;
  valueText: (y: number) => string;
}

export interface ChartLayout {
  xMin: number;
  xMax: number;
  xSpan: number;
  figures: FigureLayout[];
}

/** Series with points, those where higher is better first. */
export function drawing_order(curves: Curves): Series[] {
  const drawn = curves.series.filter((s) => s.points.length > 0);
  return [...drawn.filter((s) => !s.lower_is_better), ...drawn.filter((s) => s.lower_is_better)];
}

export function best_point(s: Series): Point {
  let best = s.points[0];
  for (const p of s.points) {
    if (s.lower_is_better ? p[1] < best[1] : p[1] > best[1]) best = p;
  }
  return best;
}

export function layout_chart(curves: Curves): ChartLayout | null {
  const order = drawing_order(curves);
  if (order.length === 0) return null;
  let xMin = Infinity;
  let xMax = -Infinity;
  for (const s of order)
    for (const p of s.points) {
      if (p[0] < xMin) xMin = p[0];
      if (p[0] > xMax) xMax = p[0];
    }
  const xSpan = xMax - xMin || 1;
  const mapX = (x: number) => PLOT_X0 + ((x - xMin) / xSpan) * PLOT_W;
  const figures = order.map((s, i): FigureLayout => {
    let lo = Infinity;
    let hi = -Infinity;
    for (const p of s.points) {
      if (p[1] < lo) lo = p[1];
      if (p[1] > hi) hi = p[1];
    }
    const share = !s.lower_is_better && lo >= 0 && hi <= 1;
    const yLow = share ? 0 : lo;
    const yHigh = share ? 1 : hi;
    const span = yHigh - yLow || 1;
    const mapY = (y: number) => PLOT_Y1 - ((y - yLow) / span) * PLOT_H;
    const valueText = share ? (y: number) => `${(y * 100).toFixed(1)}%` : chart_number_text;
    const mid = (yLow + yHigh) / 2;
    const path = s.points.length > 1 ? line_path(s.points, mapX, mapY) : '';
    return {
      series: s,
      style: `s${(i % 8) + 1}`,
      share,
      yLow,
      yHigh,
      best: best_point(s),
      last: s.points[s.points.length - 1],
      grid: [yLow, mid, yHigh].map((v) => ({ y: mapY(v), label: valueText(v) })),
      path,
      mapX,
      mapY,
      valueText,
    };
  });
  return { xMin, xMax, xSpan, figures };
}

/** Columns per drawing unit: finer than any screen shows the chart. */
const COLUMNS_PER_UNIT = 4;

/**
 * The polyline through the points in their order. Runs of points that fall into one narrow column
 * are drawn by their first, lowest, highest and last point: the same picture, so long trainings
 * with tens of thousands of steps redraw within a frame.
 */
export function line_path(points: Point[], mapX: (x: number) => number, mapY: (y: number) => number): string {
  const out: string[] = [];
  const push = (p: Point) => out.push(`${Math.round(mapX(p[0]) * 10) / 10},${Math.round(mapY(p[1]) * 10) / 10}`);
  let col = NaN;
  let first: Point = points[0];
  let lo: Point = first;
  let hi: Point = first;
  let last: Point = first;
  let loAt = 0;
  let hiAt = 0;
  let count = 0;
  const flush = () => {
    if (count === 0) return;
    const inner = loAt <= hiAt ? [lo, hi] : [hi, lo];
    const run = [first, ...inner, last];
    let prev: Point | null = null;
    for (const p of run) {
      if (p !== prev) push(p);
      prev = p;
    }
  };
  for (let k = 0; k < points.length; k++) {
    const p = points[k];
    const c = Math.floor(mapX(p[0]) * COLUMNS_PER_UNIT);
    if (c !== col) {
      flush();
      col = c;
      first = lo = hi = last = p;
      loAt = hiAt = k;
      count = 1;
      continue;
    }
    if (p[1] < lo[1]) {
      lo = p;
      loAt = k;
    }
    if (p[1] > hi[1]) {
      hi = p;
      hiAt = k;
    }
    last = p;
    count++;
  }
  flush();
  return out.join(' ');
}

/** The x value under the pointer, from its offset in a figure of the given on-screen width. */
export function hovered_x(layout: ChartLayout, offsetX: number, figureWidth: number): number {
  return layout.xMin + (((offsetX / figureWidth) * CHART.width - PLOT_X0) / PLOT_W) * layout.xSpan;
}

/** The point nearest in x; the earlier one on a tie. */
export function nearest_point(points: Point[], x: number): Point {
  let best = points[0];
  let d = Math.abs(best[0] - x);
  for (let k = 1; k < points.length; k++) {
    const dk = Math.abs(points[k][0] - x);
    if (dk < d) {
      d = dk;
      best = points[k];
    }
  }
  return best;
}

export function curves_advice(curves: Curves): string | null {
  const order = drawing_order(curves);
  const main = order.find((s) => !s.lower_is_better && s.points.length >= 4);
  if (!main) return null;
  const loss = order.find((s) => s.lower_is_better && s.points.length >= 4);
  const ys = main.points.map((p) => p[1]);
  const n = ys.length;
  const best = Math.max(...ys);
  const at = ys.indexOf(best);
  const last = ys[n - 1];
  const improving = last - ys[n - 3] > 0.005 && at >= n - 2;
  const peakedEarly = at < 0.7 * n && last < best - 0.03;
  const lossFalling = loss !== undefined && loss.points[loss.points.length - 1][1] < loss.points[Math.floor(loss.points.length / 2)][1];
  if (improving) return `${main.name} was still improving at the end: training longer would probably help.`;
  if (peakedEarly && lossFalling)
    return `${main.name} peaked early and fell while the loss kept falling: the model started to memorise the training pictures (overfitting). More varied pictures or augmentation help; the best epoch is the one kept.`;
  if (peakedEarly) return `${main.name} peaked at the marked point and fell after it; the best one is the one kept.`;
  return null;
}
