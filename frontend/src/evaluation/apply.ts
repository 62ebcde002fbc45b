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
