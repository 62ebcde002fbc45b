// Classes, problems, progress and result texts of the classifier training dialog.
import { add_curve_point, type Curves } from './curves';
import type { DatasetSummary } from './anomaly';
import { count_text } from '../client/display';

export interface ClassRow {
  name: string;
  train: number;
  test: number;
}

// MobileNet-V2 is the one network this build starts from trained weights; the others learn from scratch.
export const CnnNetworks: [string, string][] = [
  ['mobilenet_v2', 'MobileNet-V2 · starts trained, quick on the processor'],
  ['resnet18', 'ResNet-18 · fast, sturdy'],
  ['efficientnet_b0', 'EfficientNet-B0 · more accurate for its size'],
  ['resnet50', 'ResNet-50 · accurate, slower'],
  ['convnext_tiny', 'ConvNeXt-T · most accurate, slowest'],
  ['mobilenet_v3_large', 'MobileNet-V3 · fastest, for weak hardware'],
];

export function classifier_classes(s: DatasetSummary): ClassRow[] {
  const split = s.split_from !== null;
  const named = s.products.filter((p) => p.name !== '');
  if (named.length >= 2) {
    return named.map((p) => ({
      name: p.name,
      train: split
        ? p.train_good + p.train_bad + p.train_unlabelled
        : p.good + p.bad + p.unlabelled + p.train_good + p.train_bad + p.train_unlabelled,
      test: split ? p.test_good + p.test_bad + p.test_unlabelled : 0,
    }));
  }
  const sum = (f: (p: DatasetSummary['products'][number]) => number) => s.products.reduce((a, p) => a + f(p), 0);
  const rows: ClassRow[] = [
    { name: 'good', train: sum((p) => p.train_good + (split ? 0 : p.good)), test: sum((p) => p.test_good) },
    { name: 'bad', train: sum((p) => p.train_bad + (split ? 0 : p.bad)), test: sum((p) => p.test_bad) },
  ];
  return rows.filter((r) => r.train > 0);
}

export function classifier_problem(classes: ClassRow[], ticked: string[], out: string): string | null {
  if (classes.length < 2) return 'A classifier needs at least two classes: a subfolder of pictures per class.';
  if (ticked.length < 2) return 'Tick at least two classes.';
  if (classes.some((c) => ticked.includes(c.name) && c.train < 2)) return 'Each class needs at least 2 training pictures (20+ work well).';
  if (out.trim() === '') return 'Choose where to save the model.';
  return null;
}

/** The output folder's ending follows the method. */
export function switch_output(out: string, cnn: boolean): string {
  if (cnn && out.endsWith('-classifier')) return `${out.slice(0, -'-classifier'.length)}-cnn`;
  if (!cnn && out.endsWith('-cnn')) return `${out.slice(0, -'-cnn'.length)}-classifier`;
  return out;
}

export function quick_progress_text(p: { stage?: string; done?: number; total?: number } | null): { text: string; fraction: number | null } {
  switch (p?.stage) {
    case 'loading':
      return { text: 'Loading the backbone (the first time on a GPU this builds an engine, about a minute)…', fraction: null };
    case 'features':
      return { text: `Reading pictures: ${p.done ?? 0} of ${p.total ?? 0}`, fraction: p.total ? (p.done ?? 0) / p.total : 0 };
    case 'validating':
      return { text: 'Checking it on pictures it didn’t learn from…', fraction: null };
    case 'saving':
      return { text: 'Saving…', fraction: null };
    default:
      return { text: 'Starting…', fraction: null };
  }
}

export interface CnnState {
  status: string;
  install: string | null;
  done: number;
  total: number;
  curves: Curves;
}

export const cnn_start = (): CnnState => ({ status: 'Starting…', install: null, done: 0, total: 0, curves: { x: 'epoch', series: [] } });

export function cnn_event(s: CnnState, ev: Record<string, unknown>): CnnState {
  switch (ev.event) {
    case 'installing':
      return { ...s, status: 'Installing the training environment (first time only)…', install: String(ev.message ?? '') };
    case 'status':
      return { ...s, status: String(ev.message ?? ''), install: null };
    case 'progress':
      return { ...s, done: Number(ev.done ?? 0), total: Number(ev.total ?? 0) };
    case 'metric':
      if (typeof ev.value !== 'number' || typeof ev.step !== 'number') return s;
      return { ...s, curves: add_curve_point(s.curves, String(ev.name), ev.step, ev.value) };
    case 'stopping':
      return { ...s, status: 'Stopping after this step; the model so far is saved…' };
    default:
      return s;
  }
}

export function minutes_text(seconds: number): string {
  return String(Math.round((seconds / 60) * 10) / 10);
}

export interface Validation {
  on: string;
  pictures: number;
  accuracy: number;
  confusion: number[][];
}

export function classifier_result_line(r: { classes: number; pictures: number | null; unreadable: number; method: string }): string {
  let t = count_text(r.classes, 'class', 'classes');
  if (r.pictures !== null) t += ` from ${count_text(r.pictures, 'picture', 'pictures')}`;
  if (r.unreadable > 0) t += `, ${r.unreadable} unreadable`;
  return `${t} · ${r.method}.`;
}

export function validation_advice(accuracy: number, cnn: boolean): string | null {
  if (accuracy >= 0.85) return null;
  return cnn
    ? 'Classes that look alike get mixed up. More pictures of the confused classes help, as do more epochs or a larger picture size or network.'
    : 'Classes that look alike get mixed up. More varied pictures help, and a Fine-tuned CNN (above) separates subtler classes.';
}
