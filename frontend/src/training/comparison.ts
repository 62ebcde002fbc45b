// Comparing recipe settings: typed values, their combinations, per-cell statistics and the CSV.
import type { ParamSpec } from '../client/types';
import { parse_augment_text } from './augment';

export type SweepValue = number | boolean | string;

export interface SweepAxis {
  key: string;
  label: string;
  values: SweepValue[];
  names: string[];
}

export interface SweepCombination {
  names: string[];
  seed: number | null;
  params: Record<string, unknown>;
  folder: string;
}

export interface FinishedRun {
  combination: SweepCombination;
  summary: Record<string, unknown>;
  seconds: number;
  stopped: boolean;
}

const LINE_TYPES = new Set(['path', 'text', 'augment']);

export function parse_sweep_values(spec: ParamSpec, text: string): SweepValue[] | string {
  const s = spec as ParamSpec & { min?: number; max?: number; options?: string[] };
  const pieces = text
    .split(LINE_TYPES.has(s.type) ? /\n/ : /[,\n]/)
    .map((x) => x.trim())
    .filter((x) => x !== '');
  const values: SweepValue[] = [];
  for (const piece of pieces) {
    switch (s.type) {
      case 'integer':
      case 'number': {
        const n = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(piece) ? Number(piece) : NaN;
        if (!Number.isFinite(n)) return `${s.label}: “${piece}” is not a number`;
        if (s.type === 'integer' && !Number.isInteger(n)) return `${s.label}: ${piece} is not a whole number`;
        if ((typeof s.min === 'number' && n < s.min) || (typeof s.max === 'number' && n > s.max))
          return `${s.label}: ${piece} is outside ${s.min ?? ''}–${s.max ?? ''}`;
        values.push(n);
        break;
      }
      case 'bool': {
        const v = piece.toLowerCase();
        if (!['true', 'false', 'yes', 'no', 'on', 'off'].includes(v)) return `${s.label}: use true or false`;
        values.push(v === 'true' || v === 'yes' || v === 'on');
        break;
      }
      case 'select': {
        const options = s.options ?? [];
        if (!options.includes(piece)) return `${s.label}: “${piece}” is not one of ${options.join(', ')}`;
        values.push(piece);
        break;
      }
      case 'augment': {
        if (piece.toLowerCase() === 'none') {
          values.push('');
          break;
        }
        const r = parse_augment_text(piece);
        if (!r.ok) return `${s.label}: ${r.error}`;
        values.push(piece);
        break;
      }
      default:
        values.push(piece.toLowerCase() === 'none' ? '' : piece);
    }
  }
  if (values.length === 0) return `${s.label}: type at least one value`;
  if (new Set(values.map(String)).size !== values.length) return `${s.label}: a value is listed twice`;
  return values;
}

export function sweep_value_names(values: SweepValue[]): string[] {
  const split = (v: string) => v.split(/[\\/]/).filter((x) => x !== '');
  const base = (v: string) => {
    const parts = split(v);
    const last = parts.length ? parts[parts.length - 1] : v;
    const dot = last.lastIndexOf('.');
    return dot > 0 ? last.slice(0, dot) : last;
  };
  const bases = values.map((v) => (typeof v === 'string' ? base(v) : null));
  return values.map((v, i) => {
    if (typeof v !== 'string') return String(v);
    if (v === '') return 'none';
    const parts = split(v);
    const clash = bases.some((b, k) => k !== i && b === bases[i]);
    return clash && parts.length > 1 ? `${parts[parts.length - 2]}-${bases[i]}` : (bases[i] as string);
  });
}

export function run_folder_name(text: string): string {
  return text.replace(/[^A-Za-z0-9._-]+/g, '-').slice(0, 120);
}

export function sweep_combinations(base: Record<string, unknown>, axes: SweepAxis[], repeats: number, seedKey: string | null): SweepCombination[] {
  let combos: { names: string[]; params: Record<string, unknown>; parts: string[] }[] = [{ names: [], params: { ...base }, parts: [] }];
  for (const axis of axes) {
    combos = combos.flatMap((c) =>
      axis.values.map((v, k) => ({
        names: [...c.names, axis.names[k]],
        params: { ...c.params, [axis.key]: v },
        parts: [...c.parts, `${axis.key}-${axis.names[k]}`],
      })),
    );
  }
  const seeded = seedKey !== null && repeats > 1;
  const out: SweepCombination[] = [];
  for (const c of combos) {
    if (!seeded) {
      out.push({ names: c.names, seed: null, params: c.params, folder: run_folder_name(c.parts.length ? c.parts.join('_') : 'run') });
      continue;
    }
    for (let seed = 0; seed < repeats; seed++) {
      out.push({
        names: c.names,
        seed,
        params: { ...c.params, [seedKey]: seed },
        folder: run_folder_name([...c.parts, `seed-${seed}`].join('_')),
      });
    }
  }
  return out;
}

export function numeric_summary_keys(runs: FinishedRun[]): string[] {
  if (runs.length === 0) return [];
  return Object.keys(runs[0].summary).filter((k) => runs.every((r) => typeof r.summary[k] === 'number' && Number.isFinite(r.summary[k])));
}

export interface CellStats {
  mean: number;
  sd: number;
  n: number;
}

export function cell_stats(runs: FinishedRun[], score: string): Map<string, CellStats> {
  const groups = new Map<string, number[]>();
  for (const r of runs) {
    const key = JSON.stringify(r.combination.names);
    const v = r.summary[score];
    if (!groups.has(key)) groups.set(key, []);
    if (typeof v === 'number' && Number.isFinite(v)) groups.get(key)!.push(v);
  }
  const out = new Map<string, CellStats>();
  for (const [key, vs] of groups) {
    if (vs.length === 0) continue;
    const mean = vs.reduce((a, b) => a + b, 0) / vs.length;
    const sd = vs.length > 1 ? Math.sqrt(vs.reduce((a, v) => a + (v - mean) ** 2, 0) / (vs.length - 1)) : 0;
    out.set(key, { mean, sd, n: vs.length });
  }
  return out;
}

const csv_cell = (v: unknown): string => {
  if (v === undefined || v === null) return '';
  const t = typeof v === 'string' ? v : typeof v === 'number' || typeof v === 'boolean' ? String(v) : JSON.stringify(v);
  return /["\n\r,]/.test(t) ? `"${t.replace(/"/g, '""')}"` : t;
};

export function comparison_csv(axes: SweepAxis[], runs: FinishedRun[]): string {
  const keys: string[] = [];
  for (const r of runs) for (const k of Object.keys(r.summary)) if (!keys.includes(k)) keys.push(k);
  const lines = [[...axes.map((a) => a.key), 'seed', ...keys, 'seconds', 'stopped', 'folder'].map(csv_cell).join(',')];
  for (const r of runs) {
    lines.push(
      [
        ...axes.map((a) => r.combination.params[a.key]),
        r.combination.seed,
        ...keys.map((k) => r.summary[k]),
        Math.round(r.seconds * 10) / 10,
        r.stopped ? 'true' : 'false',
        r.combination.folder,
      ]
        .map(csv_cell)
        .join(','),
    );
  }
  return lines.join('\n') + '\n';
}

export function comparison_number(v: number): string {
  const a = Math.abs(v);
  return a >= 100 ? v.toFixed(0) : a >= 1 ? v.toFixed(2) : v.toFixed(3);
}

export function cell_text(c: CellStats | undefined): string {
  if (!c) return '…';
  return c.n > 1 ? `${comparison_number(c.mean)} ± ${comparison_number(c.sd)}` : comparison_number(c.mean);
}
