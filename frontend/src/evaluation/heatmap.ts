// The heat-map check's reply as the view reads it, and the texts and tones drawn from it.

export interface HeatMetrics {
  pixel_auroc: number | null;
  pro: number | null;
  regions: number;
  pictures: number;
}

export type HeatKind = 'missed' | 'false_alarm' | 'found';

export interface HeatExample {
  kind: HeatKind;
  picture: string;
  overlay: string;
  covered: number | null;
  false_area: number | null;
  score: number | null;
}

export interface HeatProduct {
  name: string;
  no_mask: number;
  metrics: HeatMetrics | null;
  examples: HeatExample[];
}

export interface HeatmapReport {
  products: HeatProduct[];
  all: HeatMetrics | null;
  seconds: number;
  backend: string;
}

export interface HeatProgress {
  stage?: string;
  done?: number;
  total?: number;
}

/** The progress line and bar; a null fraction is a running bar. */
export function heatmap_progress_text(p: HeatProgress | null | undefined): { text: string; fraction: number | null } {
  if (!p) return { text: 'Starting…', fraction: null };
  switch (p.stage) {
    case 'pictures':
      return { text: `Checking pictures: ${p.done ?? 0} of ${p.total ?? 0}`, fraction: p.total ? (p.done ?? 0) / p.total : 0 };
    case 'drawing':
      return { text: 'Drawing the examples…', fraction: null };
    default:
      return { text: 'Loading the model (the first time on a GPU this builds an engine, about a minute)…', fraction: null };
  }
}

/** The products field split at commas, trimmed, empty parts dropped. */
export function product_list(text: string): string[] {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

export type Tone = 'good' | 'warning' | 'critical';

export function heat_tone(v: number): Tone {
  return v >= 0.95 ? 'good' : v >= 0.85 ? 'warning' : 'critical';
}

/** A metric with 3 decimals, "–" when the check could not compute it. */
export function metric_text(v: number | null | undefined): string {
  return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(3) : '–';
}

/** Where the check looks for the mask of a defect picture test/<defect>/<name>.png. */
export const MASK_PLACE = 'ground_truth/<defect>/<name>_mask.png';

export function product_label(p: HeatProduct): { name: string; suffix: string } {
  return {
    name: p.name === '' ? 'the model' : p.name,
    suffix: p.no_mask > 0 ? ` · ${p.no_mask} defects without a mask (looked for ${MASK_PLACE})` : '',
  };
}

/** The pooled row shows only with several products. */
export const shows_all_row = (r: HeatmapReport) => r.products.length > 1 && r.all !== null;

export function heatmap_note(r: HeatmapReport): string {
  let text =
    `${Math.round(r.seconds)} s on ${r.backend}. Above 0.95 is good, 0.85–0.95 usable, below that the heat often lands beside the defect. ` +
    'A high pixel AUROC with a low PRO means large defects are found and small ones missed.';
  if (shows_all_row(r))
    text +=
      ' “All” pools every product’s pixels: when it is lower than each product, products heat up differently even where they’re good, which a border per product (in Results) makes up for.';
  return text;
}

export const SECTIONS: [HeatKind, string, string][] = [
  ['missed', 'Defects covered least', 'The drawn defect (cyan outline) got little heat: what the model misses.'],
  ['false_alarm', 'Most heat on good areas', 'Heat where nothing is drawn: false alarms, or defects the mask doesn’t show.'],
  ['found', 'Best finds', 'Defects the heat covers well.'],
];

/** The example sections of a product, in order, each only when it has examples. */
export function example_sections(r: HeatmapReport, selected: string | null): { kind: HeatKind; heading: string; text: string; examples: HeatExample[] }[] {
  const product = r.products.find((p) => p.name === selected) ?? r.products[0];
  if (!product) return [];
  const suffix = r.products.length > 1 ? ` · ${product.name}` : '';
  return SECTIONS.map(([kind, heading, text]) => ({ kind, heading: heading + suffix, text, examples: product.examples.filter((e) => e.kind === kind) })).filter(
    (s) => s.examples.length > 0,
  );
}

/** "folder/name" of a picture path. */
export function last_two_parts(path: string): string {
  return path
    .split(/[\\/]/)
    .filter((x) => x !== '')
    .slice(-2)
    .join('/');
}

export function example_caption(e: HeatExample): string {
  const covered = typeof e.covered === 'number' ? `defect covered ${Math.round(e.covered * 100)}% · ` : '';
  const area = ((e.false_area ?? 0) * 100).toFixed(1);
  const score = typeof e.score === 'number' ? e.score.toFixed(2) : '–';
  return `${covered}good area flagged ${area}% · score ${score}`;
}
