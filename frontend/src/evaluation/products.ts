// Borders per product in the evaluation results: which border judges a row, the best border of
// every product, and the counts of the product table.
import { best_border, border_for_row, fails, type BorderSetting, type EvaluationRow, type Side } from './results';

/** The distinct non-empty products of the rows, sorted by code units. */
export function product_names(rows: readonly EvaluationRow[]): string[] {
  const set = new Set<string>();
  for (const r of rows) if (r.product) set.add(r.product);
  return [...set].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

/** Borders per product make sense when the anomaly model told products apart. */
export function per_product_mode(rows: readonly EvaluationRow[], products: readonly string[]): boolean {
  return products.length > 1 && rows.some((r) => typeof r.recognised === 'string');
}

export function border_setting(base: number, own: Readonly<Record<string, number>>): BorderSetting {
  return Object.keys(own).length > 0 ? { base, products: { ...own } } : base;
}

/** The border the slider and the strip show. */
export function current_border(base: number, own: Readonly<Record<string, number>>, picked: string): number {
  return picked !== '' && own[picked] !== undefined ? own[picked] : base;
}

/** Every product's best border from all of its rows, the base border when it has no scored row with truth. */
export function best_product_borders(rows: readonly EvaluationRow[], products: readonly string[], side: Side, base: number): Record<string, number> {
  const out: Record<string, number> = {};
  for (const name of products) out[name] = best_border(rows.filter((r) => r.product === name), side) ?? base;
  return out;
}

/** The pairs written into the product set: each product's own border, else the base one. */
export function border_pairs(products: readonly string[], own: Readonly<Record<string, number>>, base: number): [string, number][] {
  return products.map((name) => [name, own[name] ?? base]);
}

export interface ProductCounts {
  name: string;
  parts: number;
  good: number;
  passed: number;
  bad: number;
  caught: number;
  recognised: number;
  unknown: number;
}

export function product_counts(rows: readonly EvaluationRow[], products: readonly string[], side: Side, setting: BorderSetting): ProductCounts[] {
  return products.map((name) => {
    const c: ProductCounts = { name, parts: 0, good: 0, passed: 0, bad: 0, caught: 0, recognised: 0, unknown: 0 };
    for (const r of rows) {
      if (r.product !== name) continue;
      c.parts++;
      const fail = fails(r[side], border_for_row(setting, r));
      if (r.truth === 'good') {
        c.good++;
        if (fail === false) c.passed++;
      } else if (r.truth === 'bad') {
        c.bad++;
        if (fail === true) c.caught++;
      }
      if (r.recognised === name) c.recognised++;
      if (r.recognised === 'unknown') c.unknown++;
    }
    return c;
  });
}

/** The tone of a count pair x / y: none when y is 0. */
export function pair_tone(x: number, y: number): 'good' | 'warning' | 'critical' | undefined {
  if (y === 0) return undefined;
  if (x === y) return 'good';
  return x / y >= 0.9 ? 'warning' : 'critical';
}
