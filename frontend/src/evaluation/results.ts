/** The figures of an evaluation, computed in the page from the rows the block wrote. */

export interface Judged {
  score?: number;
  verdict?: string;
  class?: string;
  confidence?: number;
}

export interface EvaluationRow {
  source: string;
  frame: number;
  part: string;
  product?: string;
  truth?: 'good' | 'bad' | null;
  recognised?: string;
  picture?: string;
  a?: Judged | null;
  b?: Judged | null;
}

export interface EvaluationReport {
  dir: string;
  running: boolean;
  border: number;
  truth_from: string;
  a_name: string;
  b_name?: string;
  rows: EvaluationRow[];
}

export type Side = 'a' | 'b';
export type Outcome = 'right' | 'missed' | 'false_reject' | 'unknown' | null;

export type BorderSetting = number | { base: number; products: Record<string, number> };

export function row_key(r: EvaluationRow): string {
  return `${r.source}#${r.frame}#${r.part}`;
}

export function border_for_row(setting: BorderSetting, row: EvaluationRow): number {
  if (typeof setting === 'number') return setting;
  return setting.products[row.product ?? ''] ?? setting.base;
}

/** Whether a side fails at the border: null without a judgement. */
export function fails(j: Judged | null | undefined, border: number): boolean | null {
  if (!j) return null;
  if (typeof j.score === 'number') return j.score >= border;
  if (j.verdict === 'fail') return true;
  if (j.verdict === 'pass') return false;
  return null;
}

export function judge_part(row: EvaluationRow, side: Side, border: number): Outcome {
  const fail = fails(row[side], border);
  if (fail === null) return null;
  if (!row.truth) return 'unknown';
  if (row.truth === 'bad') return fail ? 'right' : 'missed';
  return fail ? 'false_reject' : 'right';
}

export interface Tally {
  parts: number;
  failed: number;
  known: number;
  bad: number;
  failedKnown: number;
  trueFails: number;
  right: number;
  missed: number;
  falseRejects: number;
  recall: number | null;
  precision: number | null;
}

export function tally_results(rows: readonly EvaluationRow[], side: Side, setting: BorderSetting): Tally {
  const t: Tally = { parts: 0, failed: 0, known: 0, bad: 0, failedKnown: 0, trueFails: 0, right: 0, missed: 0, falseRejects: 0, recall: null, precision: null };
  for (const r of rows) {
    const fail = fails(r[side], border_for_row(setting, r));
    if (fail === null) continue;
    t.parts++;
    if (fail) t.failed++;
    if (!r.truth) continue;
    t.known++;
    const bad = r.truth === 'bad';
    if (bad) t.bad++;
    if (fail) t.failedKnown++;
    if (fail && bad) t.trueFails++;
    if (bad === fail) t.right++;
    else if (bad) t.missed++;
    else t.falseRejects++;
  }
  t.recall = t.bad ? t.trueFails / t.bad : null;
  t.precision = t.failedKnown ? t.trueFails / t.failedKnown : null;
  return t;
}

function scored_with_truth(rows: readonly EvaluationRow[], side: Side): { score: number; bad: boolean }[] {
  const out: { score: number; bad: boolean }[] = [];
  for (const r of rows) {
    const s = r[side]?.score;
    if (typeof s === 'number' && r.truth) out.push({ score: s, bad: r.truth === 'bad' });
  }
  return out;
}

export function auroc_of_scores(rows: readonly EvaluationRow[], side: Side): number | null {
  const all = scored_with_truth(rows, side).sort((x, y) => x.score - y.score);
  const nb = all.filter((x) => x.bad).length;
  const ng = all.length - nb;
  if (nb === 0 || ng === 0) return null;
  let rankSum = 0;
  for (let i = 0; i < all.length; ) {
    let j = i;
    while (j + 1 < all.length && all[j + 1].score === all[i].score) j++;
    const rank = (i + 1 + j + 1) / 2;
    for (let k = i; k <= j; k++) if (all[k].bad) rankSum += rank;
    i = j + 1;
  }
  return (rankSum - (nb * (nb + 1)) / 2) / (nb * ng);
}

export function best_border(rows: readonly EvaluationRow[], side: Side): number | null {
  const all = scored_with_truth(rows, side);
  if (all.length === 0) return null;
  const distinct = [...new Set(all.map((x) => x.score))].sort((x, y) => x - y);
  const candidates = [distinct[0] - 0.01];
  for (let i = 0; i + 1 < distinct.length; i++) candidates.push((distinct[i] + distinct[i + 1]) / 2);
  candidates.push(distinct[distinct.length - 1] + 0.01);
  const worth = candidates.map((c) => all.filter((x) => x.bad === x.score >= c).length);
  const top = Math.max(...worth);
  let best: number | null = null;
  let bestGap = -1;
  candidates.forEach((c, i) => {
    if (worth[i] !== top) return;
    const above = distinct.find((s) => s >= c) ?? c + 0.01;
    const below = [...distinct].reverse().find((s) => s < c) ?? c - 0.01;
    const gap = above - below;
    if (gap > bestGap + 1e-12) {
      bestGap = gap;
      best = c;
    }
  });
  const clamped = Math.min(1, Math.max(0, best as unknown as number));
  return Math.round(clamped * 1000) / 1000;
}

export function disagreements(rows: readonly EvaluationRow[], setting: BorderSetting): number {
  let n = 0;
  for (const r of rows) {
    const b = border_for_row(setting, r);
    const fa = fails(r.a, b);
    const fb = fails(r.b, b);
    if (fa !== null && fb !== null && fa !== fb) n++;
  }
  return n;
}

export type PartsFilter = 'all' | 'wrong' | 'near' | 'disagree' | 'unknown';
export type PartsSort = 'score_desc' | 'score_asc' | 'name' | 'order';

const natural = new Intl.Collator(undefined, { numeric: true });

export function parts_list(rows: readonly EvaluationRow[], side: Side, setting: BorderSetting, filter: PartsFilter, sort: PartsSort): EvaluationRow[] {
  const kept = rows.filter((r) => {
    const b = border_for_row(setting, r);
    switch (filter) {
      case 'all':
        return true;
      case 'wrong': {
        const o = judge_part(r, side, b);
        return o === 'missed' || o === 'false_reject';
      }
      case 'near': {
        const s = r[side]?.score;
        return typeof s === 'number' && Math.abs(s - b) < 0.1;
      }
      case 'disagree': {
        const fa = fails(r.a, b);
        const fb = fails(r.b, b);
        return fa !== null && fb !== null && fa !== fb;
      }
      case 'unknown':
        return !r.truth;
    }
  });
  const key = (r: EvaluationRow) => {
    const s = r[side]?.score;
    if (typeof s === 'number') return s;
    return fails(r[side], border_for_row(setting, r)) ? 1 : 0;
  };
  if (sort === 'score_desc') kept.sort((x, y) => key(y) - key(x));
  else if (sort === 'score_asc') kept.sort((x, y) => key(x) - key(y));
  else if (sort === 'name') kept.sort((x, y) => natural.compare(x.part, y.part));
  return kept;
}

/** The vertical jitter of a part's dot on the score strip. */
export function jitter(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) | 0;
  return ((h & 255) / 255 - 0.5) * 18;
}

export interface ClassSummary {
  names: string[];
  matrix: number[][];
  right: number;
  known: number;
  mistakes: number;
  unsure: number;
  perClass: { name: string; pictures: number; precision: number | null; recall: number | null; f1: number | null }[];
  macro: { precision: number | null; recall: number | null; f1: number | null };
  accuracy: number | null;
}

export function true_class(r: EvaluationRow): string | undefined {
  return r.product ?? r.truth ?? undefined;
}

export function classification_summary(rows: readonly EvaluationRow[]): ClassSummary {
  const used = rows.filter((r) => r.a?.class !== undefined && true_class(r) !== undefined);
  const set = new Set<string>();
  for (const r of used) {
    set.add(true_class(r)!);
    set.add(r.a!.class!);
  }
  const names = [...set].sort((x, y) => (x === 'unsure' ? 1 : y === 'unsure' ? -1 : x.localeCompare(y)));
  const index = new Map(names.map((n, i) => [n, i]));
  const matrix = names.map(() => names.map(() => 0));
  for (const r of used) matrix[index.get(true_class(r)!)!][index.get(r.a!.class!)!]++;
  const right = names.reduce((s, _, i) => s + matrix[i][i], 0);
  const known = used.length;
  const unsure = used.filter((r) => r.a!.class === 'unsure').length;
  const perClass = names
    .map((name, i) => {
      const rowSum = matrix[i].reduce((s, v) => s + v, 0);
      const colSum = matrix.reduce((s, row) => s + row[i], 0);
      const precision = colSum ? matrix[i][i] / colSum : null;
      const recall = rowSum ? matrix[i][i] / rowSum : null;
      const f1 = precision === null || recall === null ? null : precision + recall === 0 ? 0 : (2 * precision * recall) / (precision + recall);
      return { name, pictures: rowSum, precision, recall, f1 };
    })
    .filter((c) => c.name !== 'unsure');
  const mean = (vals: (number | null)[]) => {
    const v = vals.filter((x): x is number => x !== null);
    return v.length ? v.reduce((s, x) => s + x, 0) / v.length : null;
  };
  const counted = perClass.filter((c) => c.pictures > 0);
  return {
    names,
    matrix,
    right,
    known,
    mistakes: known - right,
    unsure,
    perClass,
    macro: { precision: mean(counted.map((c) => c.precision)), recall: mean(counted.map((c) => c.recall)), f1: mean(counted.map((c) => c.f1)) },
    accuracy: known ? right / known : null,
  };
}

export function pct(x: number | null | undefined): string {
  return x === null || x === undefined ? '–' : `${(x * 100).toFixed(1)}%`;
}
