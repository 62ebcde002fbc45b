/** The sums behind the station view and the picture map: tones, the hour window, colour slots. */

export type Tone = 'good' | 'warning' | 'critical' | undefined;

export interface HourCount {
  hour: number;
  passed: number;
  failed: number;
}

export interface StationRow {
  time: string;
  part: string;
  verdict: string;
  labels: string[];
  worst_score: number | null;
  image: string | null;
}

export interface StationSummary {
  dir: string;
  date: string;
  days: string[];
  total: number;
  passed: number;
  failed: number;
  recent_pass_rate: number | null;
  last: StationRow | null;
  hours: HourCount[];
  defects: [string, number][];
  rejects: StationRow[];
}

export interface MapPoint {
  x: number;
  y: number;
  class: string;
  check: boolean;
  path: string;
  agree: number;
  neighbours_say?: string;
}

export function pass_tone(passed: number, total: number): Tone {
  if (total === 0) return undefined;
  const rate = passed / total;
  return rate >= 0.98 ? 'good' : rate >= 0.9 ? 'warning' : 'critical';
}

/** "{x}%" with one decimal, "–" when the divisor is 0. */
export function pct1(n: number, d: number): string {
  return d === 0 ? '–' : `${((100 * n) / d).toFixed(1)}%`;
}

/** HH:MM:SS of a UTC time text. */
export function clock_of(time: string): string {
  return time.slice(11, 19);
}

/** The hours the chart shows: from the first to the last hour with parts, widened to 8. */
export function hour_window(hours: readonly HourCount[]): [number, number] | null {
  const busy = hours.filter((h) => h.passed + h.failed > 0).map((h) => h.hour);
  if (busy.length === 0) return null;
  let first = Math.min(...busy);
  let last = Math.max(...busy);
  const short = () => last - first + 1 < 8;
  while (short() && !(first === 0 && last === 23)) {
    if (first > 0) first -= 1;
    if (short() && last < 23) last += 1;
  }
  return [first, last];
}

/** Grid values of the chart's scale: 0, half the top (rounded) and the top, without repeats. */
export function scale_ticks(top: number): number[] {
  return [...new Set([0, Math.round(top / 2), top])];
}

/**
 * Colour slots of the map's classes: by count descending, then name. Up to 8 classes get 1..8;
 * with more, the first 7 keep 1..7 and the rest share slot 0.
 */
export function class_slots(points: readonly MapPoint[]): { slot: Map<string, number>; order: [string, number][] } {
  const counts = new Map<string, number>();
  for (const p of points) counts.set(p.class, (counts.get(p.class) ?? 0) + 1);
  const order = [...counts.entries()].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
  const slot = new Map<string, number>();
  order.forEach(([name], i) => slot.set(name, order.length <= 8 ? i + 1 : i < 7 ? i + 1 : 0));
  return { slot, order };
}

export const MAP_SIZE = 560;
export const MAP_MARGIN = 14;

/** Where a point sits in the map's square: up means larger y. */
export function map_xy(x: number, y: number): [number, number] {
  const span = MAP_SIZE - 2 * MAP_MARGIN;
  return [MAP_MARGIN + ((x + 1) / 2) * span, MAP_MARGIN + ((-y + 1) / 2) * span];
}

/** Points whose neighbours mostly carry another class, lowest agreement first. */
export function possibly_mislabelled(points: readonly MapPoint[]): MapPoint[] {
  return points.filter((p) => p.neighbours_say !== undefined && p.neighbours_say !== null).sort((a, b) => a.agree - b.agree);
}
