/** What "Use this border" / "Use this confidence" change in the graph, and the message shown. */

export interface BlockLike {
  id: string;
  kind: string;
}
export interface WireLike {
  source: string;
  target: string;
  targetHandle?: string | null;
}

export interface Applied {
  patches: [string, Record<string, unknown>][];
  message: string;
}

const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

function feeding(blocks: readonly BlockLike[], wires: readonly WireLike[], target: string, port: string, kind: string): string[] {
  const ids: string[] = [];
  for (const w of wires) {
    if (w.target !== target || w.targetHandle !== port || ids.includes(w.source)) continue;
    if (blocks.find((b) => b.id === w.source)?.kind === kind) ids.push(w.source);
  }
  return ids;
}

export function apply_border(blocks: readonly BlockLike[], wires: readonly WireLike[], evaluate: string, border: number): Applied {
  const b = Math.round(border * 1000) / 1000;
  const anomaly = feeding(blocks, wires, evaluate, 'events', 'ai.anomaly');
  const patches: Applied['patches'] = [[evaluate, { border: b }], ...anomaly.map((id): [string, Record<string, unknown>] => [id, { threshold: clamp(b, 0.05, 0.95) }])];
  const ids = [evaluate, ...anomaly].join(', ');
  return { patches, message: `Set ${b.toFixed(3)} on ${ids}${anomaly.length ? ' (Area threshold)' : ''}. Run again to judge by it.` };
}

export function apply_confidence(blocks: readonly BlockLike[], wires: readonly WireLike[], evaluate: string, confidence: number): Applied {
  const c = Math.round(confidence * 100) / 100;
  const detect = feeding(blocks, wires, evaluate, 'detections', 'ai.detect');
  if (detect.length === 0) return { patches: [], message: 'No Detect block is wired straight into this one; set its Threshold by hand.' };
  return {
    patches: detect.map((id) => [id, { threshold: clamp(c, 0.05, 0.95) }]),
    message: `Set Threshold ${c.toFixed(2)} on ${detect.join(', ')}. For the next evaluation, set it back to 0.05 so the curves are complete.`,
  };
}

export const PRODUCT_BORDERS_WIRING = 'Per-product borders need exactly one Anomaly Detection block wired to this block\'s events.';

/** The one Anomaly Detection block whose product set takes the borders; throws the wiring message otherwise. */
export function product_border_block(blocks: readonly BlockLike[], wires: readonly WireLike[], evaluate: string): string {
  const anomaly = feeding(blocks, wires, evaluate, 'events', 'ai.anomaly');
  if (anomaly.length !== 1) throw new Error(PRODUCT_BORDERS_WIRING);
  return anomaly[0];
}

/** After the product set took the borders: both blocks judge at 0.5, the set's own learned border. */
export function apply_product_borders(evaluate: string, anomaly: string, model: string, written: readonly string[]): Applied {
  const names = written.length > 0 ? written.join(', ') : 'no product (they were already set)';
  return {
    patches: [
      [evaluate, { border: 0.5 }],
      [anomaly, { threshold: 0.5 }],
    ],
    message: `Wrote borders for ${names} into ${model}, and set the blocks to 0.5. Run again: each product is judged by its own border.`,
  };
}

export interface HeatmapDefaults {
  folder: string;
  model: string;
  products: string;
}

/**
 * What the heat-map check starts with: the model of the first Anomaly Detection block wired into
 * the evaluation's events, and the folder and products of the graph's first Dataset Folder block.
 */
export function heatmap_defaults(
  blocks: readonly (BlockLike & { params: Record<string, unknown> })[],
  wires: readonly WireLike[],
  evaluate: string,
): HeatmapDefaults {
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  const anomaly = feeding(blocks, wires, evaluate, 'events', 'ai.anomaly')[0];
  const dataset = blocks.find((b) => b.kind === 'source.dataset');
  return {
    model: text(blocks.find((b) => b.id === anomaly)?.params.model),
    folder: text(dataset?.params.folder),
    products: text(dataset?.params.products),
  };
}
