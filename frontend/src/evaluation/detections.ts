/** The figures of a detection report that the page derives. */

export interface CurvePoint {
  confidence: number;
  precision: number;
  recall: number;
  f1: number;
}

export interface Rect {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

export interface DetectionImage {
  name: string;
  picture?: string | null;
  labelled: number;
  found: number;
  mistakes: { missed: number; phantom: number; wrong_class: number; misplaced: number };
  boxes: { class: string; rect: Rect }[];
  predictions: { score: number; class: string; rect: Rect }[];
}

export interface DetectionClass {
  class: string;
  labelled: number;
  predicted: number;
  ap50?: number | null;
  ap?: number | null;
  precision?: number | null;
  recall?: number | null;
  curve: [number, number][];
}

export interface DetectionReport {
  dir: string;
  running: boolean;
  pictures: number;
  unlabelled: number;
  truth_from: string;
  iou: number;
  confidence: number;
  lowest_score?: number | null;
  map50?: number | null;
  map?: number | null;
  best?: CurvePoint | null;
  f1_curve: CurvePoint[];
  sizes: { small: [number, number]; medium: [number, number]; large: [number, number] };
  classes: DetectionClass[];
  images: DetectionImage[];
}

export type MistakeKind = 'any' | 'missed' | 'phantom' | 'wrong_class' | 'misplaced';

/** The curve point nearest to the confidence; ties keep the lower confidence. */
export function operating_point(curve: readonly CurvePoint[], m: number): CurvePoint | null {
  let best: CurvePoint | null = null;
  for (const p of curve) {
    if (!best || Math.abs(p.confidence - m) < Math.abs(best.confidence - m) - 1e-12) best = p;
  }
  return best;
}

/**
 * Whether no box reached the point's confidence: the curve then carries a precision of 1 with a
 * recall of 0, a precision that no box stands for (with a box kept and none right it is 0).
 */
export function nothing_kept(point: CurvePoint): boolean {
  return point.recall === 0 && point.precision === 1;
}

/** The confidence with the best F1, when some confidence finds anything at all. */
export function best_point(report: Pick<DetectionReport, 'best'>): CurvePoint | null {
  return report.best && report.best.f1 > 0 ? report.best : null;
}

export function charted_classes(classes: readonly DetectionClass[]): DetectionClass[] {
  return classes
    .filter((c) => c.labelled > 0)
    .sort((a, b) => b.labelled - a.labelled)
    .slice(0, 8);
}

export function mistake_count(img: DetectionImage, kind: MistakeKind): number {
  const m = img.mistakes;
  return kind === 'any' ? m.missed + m.phantom + m.wrong_class + m.misplaced : m[kind];
}

export function pictures_with_mistakes(images: readonly DetectionImage[], kind: MistakeKind): DetectionImage[] {
  return images.filter((i) => mistake_count(i, kind) > 0).sort((a, b) => mistake_count(b, kind) - mistake_count(a, kind));
}

export function low_threshold_warning(lowest: number | null | undefined): string | null {
  if (typeof lowest !== 'number' || lowest <= 0.2) return null;
  return `⚠ The detector sent no boxes below ${lowest.toFixed(2)}, so the curves stop there and mAP is lower than it should be. Set Detect's threshold to 0.05 for evaluation.`;
}
