// The detector panel's counts, problems, progress state and texts.
import type { DatasetEntry } from '../datasets/records';
import { add_curve_point, type Curves } from './curves';
import { last_name } from './anomaly';
import { count_text } from '../client/display';

export interface DetectorStatus {
  installed: boolean;
  download_gb: number;
  disk_gb: number;
  root: string;
  gpu: string | null;
  problem: string | null;
}

export interface DetectorReply {
  stopped: boolean;
  valid: number;
  map50: number | null;
  map: number | null;
  train: number;
  epochs: number;
  seconds: number;
  classes: string[];
  dir: string;
  model_param: string;
}

/** Pictures the detector needs reviewed before it can train. */
export const LEAST_REVIEWED = 10;
/** Below this many boxes a class is marked as having few examples. */
export const FEW_BOXES = 50;
export const MOST_EPOCHS = 500;

export const detector_output = (datasetDir: string) => `models/${last_name(datasetDir) ?? 'dataset'}-detector`;

export interface BoxCounts {
  reviewed: number;
  unreviewed: number;
  /** Classes with boxes: the dataset's in its order, then other labels in the order first met. */
  classes: [string, number][];
}

export function box_counts(entries: readonly DatasetEntry[], classes: readonly string[]): BoxCounts {
  const counts = new Map<string, number>();
  const met: string[] = [];
  let reviewed = 0;
  for (const e of entries) {
    if (!e.reviewed) continue;
    reviewed++;
    for (const b of e.boxes) {
      if (!counts.has(b.label)) met.push(b.label);
      counts.set(b.label, (counts.get(b.label) ?? 0) + 1);
    }
  }
  const known = classes.filter((c) => counts.has(c));
  const others = met.filter((c) => !classes.includes(c));
  return { reviewed, unreviewed: entries.length - reviewed, classes: [...known, ...others].map((c) => [c, counts.get(c)!]) };
}

/** What keeps the detector from training, or null. */
export function detector_problem(status: DetectorStatus | null, counts: BoxCounts): string | null {
  if (status?.problem) return status.problem;
  if (counts.reviewed < LEAST_REVIEWED) return `Label and accept (Enter) at least ${LEAST_REVIEWED} pictures first.`;
  if (counts.classes.length === 0) return 'No accepted picture has boxes yet.';
  return null;
}

export const few_classes = (counts: BoxCounts) => counts.classes.filter(([, n]) => n < FEW_BOXES).map(([c]) => c);

export const boxes_text = (n: number) => count_text(n, 'box', 'boxes');

export function few_text(names: readonly string[]): string {
  return `Few examples of ${names.join(', ')}: the detector will miss many of them. Aim for 100+ boxes per class, from different parts, positions and lighting.`;
}

/** A typed epoch count limited to 1..500; anything that is no number counts as 1. */
export function epochs_value(text: string): number {
  const n = Math.round(Number(text));
  if (text.trim() === '' || !Number.isFinite(n)) return 1;
  return Math.min(Math.max(n, 1), MOST_EPOCHS);
}

export function train_label(status: DetectorStatus | null, hasResult: boolean): string {
  if (hasResult) return 'Train again';
  if (status && !status.installed) return `Download (${status.download_gb} GB) and train`;
  return 'Train';
}

export interface DetectorTrainState {
  stage: string;
  install: string[];
  epoch: number;
  epochs: number;
  step: number;
  steps: number;
  elapsed: number;
  map50: number[];
  curves: Curves;
}

export const detector_start = (): DetectorTrainState => ({
  stage: 'Preparing the pictures…',
  install: [],
  epoch: 0,
  epochs: 0,
  step: 0,
  steps: 0,
  elapsed: 0,
  map50: [],
  curves: { x: 'epoch', series: [] },
});

const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

/** One "zorq://train-detector" payload applied to the state. */
export function detector_event(s: DetectorTrainState, ev: Record<string, unknown>): DetectorTrainState {
  switch (ev.event) {
    case 'exported': {
      const augmented = num(ev.augmented, 0);
      const extra = augmented > 0 ? ` (+${augmented} changed copies)` : '';
      return { ...s, stage: `Exported ${num(ev.train, 0)} training${extra} and ${num(ev.valid, 0)} check pictures` };
    }
    case 'installing':
      return { ...s, stage: 'Installing the training environment (one time)…', install: [...s.install.slice(-3), String(ev.message ?? '')] };
    case 'loading':
      return { ...s, stage: 'Starting PyTorch…', install: [] };
    case 'setup':
      return { ...s, stage: `Preparing RF-DETR on ${String(ev.device ?? '')}…` };
    case 'epoch_start':
      return { ...s, stage: 'Training', epoch: num(ev.epoch, s.epoch), epochs: num(ev.epochs, s.epochs), steps: num(ev.steps, s.steps), step: 0 };
    case 'step':
      return {
        ...s,
        stage: 'Training',
        epoch: num(ev.epoch, s.epoch),
        epochs: num(ev.epochs, s.epochs),
        step: num(ev.step, s.step),
        steps: num(ev.steps, s.steps),
        elapsed: num(ev.elapsed, s.elapsed),
      };
    case 'epoch': {
      const epoch = num(ev.epoch, s.epoch);
      let curves = s.curves;
      for (const [key, name] of [
        ['map50', 'mAP50'],
        ['map', 'mAP50-95'],
        ['loss', 'loss'],
      ] as const) {
        const v = ev[key];
        if (typeof v === 'number' && Number.isFinite(v)) curves = add_curve_point(curves, name, epoch, v);
      }
      return {
        ...s,
        epoch,
        epochs: num(ev.epochs, s.epochs),
        elapsed: num(ev.elapsed, s.elapsed),
        step: s.steps,
        map50: [...s.map50, num(ev.map50, 0)],
        curves,
      };
    }
    case 'stopping':
      return { ...s, stage: 'Stopping after this step; the best model so far is kept…' };
    case 'exporting':
      return { ...s, stage: 'Saving the model…' };
    default:
      return s;
  }
}

/** The bar's fraction, or null for a running bar while the epoch count is unknown. */
export function detector_fraction(s: DetectorTrainState): number | null {
  if (s.epochs <= 0) return null;
  const part = s.steps > 0 ? s.step / s.steps : 0;
  return Math.min(1, Math.max(0, (s.epoch - 1 + part) / s.epochs));
}

/** Seconds left: elapsed per finished epoch times the epochs to go; 0 before the first one ends. */
export function detector_estimate(s: DetectorTrainState): number {
  const finished = s.map50.length;
  if (finished === 0) return 0;
  return (s.elapsed / finished) * Math.max(0, s.epochs - finished);
}

export const time_text = (seconds: number) => (seconds < 90 ? `${Math.round(seconds)} s` : `${Math.round(seconds / 60)} min`);

export const share_text = (p: number | null | undefined) => (typeof p === 'number' && Number.isFinite(p) ? `${Math.round(p * 100)}%` : '–');

export function detector_progress_text(s: DetectorTrainState): string {
  let text = s.stage;
  if (s.stage === 'Training' && s.epochs > 0) text += ` · epoch ${s.epoch} of ${s.epochs}`;
  if (s.map50.length > 0) text += ` · finds ${share_text(Math.max(...s.map50))} of objects so far`;
  const left = detector_estimate(s);
  if (left > 0) text += ` · about ${time_text(left)} left (less if it stops early)`;
  return text;
}
