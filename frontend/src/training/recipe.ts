// The recipe dialog's run state, remembered settings and number texts.
import type { ParamSpec } from '../client/types';
import { lower_is_better_name, type Curves } from './curves';

export interface Recipe {
  id: string;
  name: string;
  description: string;
  origin: string;
  params: ParamSpec[];
  inputs: Record<string, { label: string; required: boolean; replaces: string | string[] }>;
  produces: { node: string; param?: string } | null;
  /** The built-in trainer's name, when no script runs. */
  native: string | boolean | null;
  /** The recipe's folder and script file. */
  dir?: string;
  script?: string;
  /** A project's script only: whether its folder as it is now was confirmed to run. */
  confirmed?: boolean;
}

export interface RecipeRunState {
  status: string;
  install: string | null;
  done: number;
  total: number;
  label: string;
  series: [string, { step: number; value: number }[]][];
  log: string[];
  stopping: boolean;
}

export const LOG_LINES = 200;

export const recipe_run_start = (): RecipeRunState => ({ status: 'Starting…', install: null, done: 0, total: 0, label: '', series: [], log: [], stopping: false });

export function recipe_event(s: RecipeRunState, ev: Record<string, unknown>): RecipeRunState {
  switch (ev.event) {
    case 'installing':
      return { ...s, status: 'Installing the training environment (one time)…', install: String(ev.message ?? '') };
    case 'output': {
      // A flood of output arrives thinned out; the log file keeps every line.
      const skipped = typeof ev.skipped === 'number' && ev.skipped > 0 ? [`… ${ev.skipped} lines not shown (all are in training.log)`] : [];
      const log = [...s.log, ...skipped, String(ev.line ?? '')];
      return { ...s, log: log.length > LOG_LINES ? log.slice(log.length - LOG_LINES) : log };
    }
    case 'status':
      return { ...s, status: String(ev.message ?? ''), install: null };
    case 'progress':
      return { ...s, done: Number(ev.done ?? 0), total: Number(ev.total ?? 0), label: typeof ev.label === 'string' ? ev.label : '' };
    case 'metric': {
      if (typeof ev.value !== 'number') return s;
      const name = String(ev.name);
      const i = s.series.findIndex(([n]) => n === name);
      const points = i < 0 ? [] : s.series[i][1];
      const step = typeof ev.step === 'number' ? ev.step : points.length + 1;
      const next: RecipeRunState['series'][number] = [name, [...points, { step, value: ev.value }]];
      const series = i < 0 ? [...s.series, next] : s.series.map((x, k) => (k === i ? next : x));
      return { ...s, series };
    }
    case 'stopping':
      return { ...s, stopping: true, status: 'Stopping; the result so far is kept…' };
    default:
      return s;
  }
}

export function run_curves(s: RecipeRunState): Curves {
  return {
    x: 'step',
    series: s.series.map(([name, pts]) => ({ name, lower_is_better: lower_is_better_name(name), points: pts.map((p) => [p.step, p.value]) })),
  };
}

export interface StoredRecipe {
  params: Record<string, unknown>;
  out: string;
}

const storeKey = (id: string) => `zorq.recipe.${id}`;

export function read_recipe_settings(recipe: Recipe, storage: Pick<Storage, 'getItem'> | null = globalThis.localStorage ?? null): StoredRecipe {
  const fallback = { params: {}, out: `models/${recipe.id}` };
  try {
    const raw = storage?.getItem(storeKey(recipe.id));
    if (!raw) return fallback;
    const v = JSON.parse(raw) as { params?: unknown; out?: unknown };
    if (!v || typeof v !== 'object') return fallback;
    const keys = new Set(recipe.params.map((p) => p.key));
    const params =
      v.params && typeof v.params === 'object' && !Array.isArray(v.params)
        ? Object.fromEntries(Object.entries(v.params as Record<string, unknown>).filter(([k]) => keys.has(k)))
        : {};
    const out = typeof v.out === 'string' && v.out !== '' ? v.out : fallback.out;
    return { params, out };
  } catch {
    return fallback;
  }
}

export function write_recipe_settings(id: string, value: StoredRecipe, storage: Pick<Storage, 'setItem'> | null = globalThis.localStorage ?? null) {
  try {
    storage?.setItem(storeKey(id), JSON.stringify(value));
  } catch {
    // Storage full or off: the form still works for this session.
  }
}

export function effective_settings(recipe: Recipe, changed: Record<string, unknown>): Record<string, unknown> {
  return { ...Object.fromEntries(recipe.params.map((p) => [p.key, p.default])), ...changed };
}

export function recipe_number_text(v: number): string {
  if (Number.isInteger(v)) return String(v);
  const a = Math.abs(v);
  return a >= 100 ? v.toFixed(0) : a >= 1 ? v.toFixed(3) : v.toPrecision(3);
}

export function duration_text(seconds: number): string {
  return seconds < 90 ? `${Math.round(seconds)} s` : `${Math.round(seconds / 60)} min`;
}
