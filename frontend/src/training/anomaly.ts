// Texts and checks of the anomaly trainings: progress, proposals, problems and results.
import { count_text } from '../client/display';

export interface TrainProgress {
  stage?: string;
  done?: number;
  total?: number;
  pass?: number;
  products?: number;
  product?: number;
  name?: string;
}

/** The line and the bar fraction for a progress payload; a null fraction is a running bar. */
export function anomaly_progress_text(p: TrainProgress | null | undefined): { text: string; fraction: number | null } {
  const share = () => (p && p.total ? (p.done ?? 0) / p.total : 0);
  switch (p?.stage) {
    case undefined:
      return { text: 'Starting…', fraction: null };
    case 'loading':
      return { text: 'Loading the backbone (the first time on a GPU this builds an engine, about a minute)…', fraction: null };
    case 'features':
      return { text: `Reading pictures: ${p.done ?? 0} of ${p.total ?? 0}`, fraction: share() };
    case 'bank':
      return { text: `Choosing representative patches (${p.pass === 1 ? 'for calibration' : 'final'})`, fraction: share() };
    case 'calibrating':
      return { text: 'Setting the threshold on held-back pictures…', fraction: null };
    case 'saving':
      return { text: 'Saving…', fraction: null };
    default:
      return { text: 'Starting…', fraction: null };
  }
}

/** The progress line of the folder dialog: several products name the one in work first. */
export function folder_progress_text(p: TrainProgress | null | undefined): string {
  const base = anomaly_progress_text(p).text;
  if (p && (p.products ?? 0) > 1) return `Product ${(p.product ?? 0) + 1} of ${p.products} · ${p.name ?? ''} — ${base}`;
  return base;
}

/** The last non-empty part of a path, or null. */
export function last_name(path: string): string | null {
  const parts = path.split(/[\\/]/).filter((x) => x !== '');
  return parts.length ? parts[parts.length - 1] : null;
}

export const first_path_part = (path: string): string | null => {
  const i = path.indexOf('/');
  return i < 0 ? null : path.slice(0, i);
};

export const panel_output = (datasetDir: string) => `models/${last_name(datasetDir) ?? 'dataset'}-anomaly`;

export interface AnomalyReply {
  dir: string;
  model_param: string;
  images: number;
  bank_size: number;
  skipped_ng: number;
  unreadable: number;
  augmented: number;
  held_out_scores: number[];
}

const grouped = (n: number) => n.toLocaleString('en-US');

/** The result of the panel: the line after "Done.", the check-picture note and the small-set warning. */
export function anomaly_result_texts(r: AnomalyReply): { learned: string; check: string; few: string | null } {
  let learned = ` Learned from ${r.images} good pictures (${grouped(r.bank_size)} reference patches)`;
  if (r.skipped_ng > 0) learned += `, skipped ${r.skipped_ng} marked NG`;
  if (r.unreadable > 0) learned += `, ${r.unreadable} unreadable`;
  if (r.augmented > 0) learned += ` plus ${r.augmented} changed copies`;
  learned += '.';
  const scores = r.held_out_scores.map((s) => s.toFixed(2)).join(', ');
  const check =
    `The ${r.held_out_scores.length} good check pictures held back from training scored ${scores}; the threshold sits a safety margin above the highest, at 0.5. ` +
    'If good parts get rejected on the line, add more pictures of them (different batches, lighting through the day) and train again, or raise the Pass / Fail score.';
  return { learned, check, few: few_pictures_warning([r.images]) };
}

/** The warning after training when a model learned from fewer than 100 good pictures (any of `images`, one count per model). */
export function few_pictures_warning(images: number[]): string | null {
  return images.some((n) => n < 100)
    ? 'With fewer than 100 pictures the threshold is a rough estimate: in our tests a model from 60 pictures rejected 1 in 4 good parts. 100–300 pictures make it dependable.'
    : null;
}

/** A product's row in the folder dialog's report: what it learned from, and how its check pictures scored. */
export function folder_result_cells(x: { images: number; held_out_scores: number[]; unreadable: number }): [string, string] {
  const check = `the held-back check pictures scored up to ${Math.max(0, ...x.held_out_scores).toFixed(2)} (fails from 0.5)`;
  return [`Learned from ${x.images} good pictures;`, check + (x.unreadable > 0 ? ` · ${x.unreadable} unreadable` : '')];
}

// --- Folder dialog ---------------------------------------------------------------------------

export interface ScannedFolder {
  path: string;
  pictures: number;
  looks_bad: boolean;
}

export interface SummaryProduct {
  name: string;
  good: number;
  bad: number;
  unlabelled: number;
  train_good: number;
  train_bad: number;
  train_unlabelled: number;
  test_good: number;
  test_bad: number;
  test_unlabelled: number;
}

export interface DatasetSummary {
  pictures: number;
  kind: string;
  label: string;
  root: string;
  split_from: string | null;
  products: SummaryProduct[];
}

export function good_training_pictures(p: SummaryProduct, hasSplit: boolean): number {
  return hasSplit ? p.train_good : p.good + p.train_good + p.test_good;
}

/** Products of a summary that have good pictures to train on; none means no recognised dataset. */
export function trainable_products(s: DatasetSummary): SummaryProduct[] {
  return s.products.filter((p) => good_training_pictures(p, s.split_from !== null) > 0);
}

/** One model per product when the ticked folders span two first parts and none sits in the chosen folder itself. */
export function propose_per_product(ticked: ScannedFolder[]): boolean {
  if (ticked.some((f) => first_path_part(f.path) === null)) return false;
  return new Set(ticked.map((f) => first_path_part(f.path))).size >= 2;
}

/** Pictures per product (first path part), in order of first appearance. */
export function product_counts(ticked: ScannedFolder[]): [string, number][] {
  const m = new Map<string, number>();
  for (const f of ticked) {
    const k = first_path_part(f.path);
    if (k !== null) m.set(k, (m.get(k) ?? 0) + f.pictures);
  }
  return [...m.entries()];
}

export function folder_summary_text(ticked: ScannedFolder[], perProduct: boolean): string {
  if (perProduct) {
    const counts = product_counts(ticked);
    return `${counts.length} products: ${counts.map(([n, c]) => `${n} (${c})`).join(', ')}`;
  }
  return `One model from ${count_text(ticked.reduce((a, f) => a + f.pictures, 0), 'picture', 'pictures')}`;
}

export function folder_problem(ticked: ScannedFolder[], perProduct: boolean, out: string): string | null {
  if (ticked.length === 0) return 'Tick at least one folder of good pictures.';
  if (perProduct) {
    if (ticked.some((f) => first_path_part(f.path) === null))
      return 'Pictures directly in the chosen folder belong to no product: untick them, or train one model.';
    const counts = product_counts(ticked);
    if (counts.length < 2) return 'Only one product is ticked: train one model instead.';
    if (counts.some(([, c]) => c < 5)) return 'Each model needs at least 5 good pictures.';
  } else if (ticked.reduce((a, f) => a + f.pictures, 0) < 5) return 'Each model needs at least 5 good pictures.';
  if (out.trim() === '') return 'Choose where to save the model.';
  return null;
}

export function dataset_problem(summary: DatasetSummary, ticked: string[], out: string): string | null {
  if (ticked.length === 0) return 'Tick at least one product.';
  const split = summary.split_from !== null;
  for (const name of ticked) {
    const p = summary.products.find((x) => x.name === name);
    if (p && good_training_pictures(p, split) < 5) return `${name === '' ? 'The dataset' : name} has fewer than 5 good pictures to train on.`;
  }
  if (out.trim() === '') return 'Choose where to save the model.';
  return null;
}

/** The model name a combiner row takes from a picked folder. */
export function combiner_name(folder: string): string {
  return (last_name(folder) ?? '').replace(/-anomaly$/, '');
}
