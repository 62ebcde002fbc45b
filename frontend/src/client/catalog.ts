import type { NodeSpec, Registry } from './types';
import catalogText from './builtin-catalog.json?raw';

/** The registry's catalogue as shipped with the editor: used until node_registry answers, and alone in preview mode. */
export const BuiltinCatalog: Registry = (JSON.parse(catalogText) as { specs: Registry }).specs;

/** Palette order and display label of each category; other categories have no label. */
export const CategoryLabels: ReadonlyArray<readonly [string, string]> = [
  ['source', 'Sources'],
  ['transform', 'Transform'],
  ['ai', 'AI'],
  ['measure', 'Measure'],
  ['logic', 'Logic'],
  ['output', 'Outputs'],
];

/** An output of type a may feed an input of type b. */
export function PortTypeCompat(a: string, b: string): boolean {
  return a === b || a === 'any' || b === 'any';
}

export function default_params(registry: Registry, kind: string): Record<string, unknown> {
  const spec: NodeSpec | undefined = registry[kind];
  const params: Record<string, unknown> = {};
  if (!spec) return params;
  for (const p of spec.params) params[p.key] = structuredClone(p.default);
  return params;
}
