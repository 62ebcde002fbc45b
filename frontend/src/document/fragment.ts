// Parts of a graph for copy and paste, and the body of saved chains.
import { unique_block_id, type EdgeRecord, type NodeRecord, type ProjectDocument } from './document';

export interface GraphFragment {
  zorq: 'fragment';
  version: 1;
  nodes: NodeRecord[];
  edges: EdgeRecord[];
}

export function fragment_of(doc: ProjectDocument, ids: ReadonlySet<string>): GraphFragment | undefined {
  const nodes = doc.nodes.filter((n) => ids.has(n.id));
  if (nodes.length === 0) return undefined;
  const edges = doc.edges.filter((e) => ids.has(e.from.node) && ids.has(e.to.node));
  return { zorq: 'fragment', version: 1, nodes: structuredClone(nodes), edges: structuredClone(edges) };
}

export function parse_fragment(text: string): GraphFragment | undefined {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return undefined;
  const f = value as Partial<GraphFragment>;
  if (f.zorq !== 'fragment' || f.version !== 1 || !Array.isArray(f.nodes)) return undefined;
  return { zorq: 'fragment', version: 1, nodes: f.nodes, edges: Array.isArray(f.edges) ? f.edges : [] };
}

/** New blocks and wires for a fragment whose top-left lands on `point`, with fresh ids. */
export function place_fragment(
  fragment: GraphFragment,
  used: ReadonlySet<string>,
  point: { x: number; y: number },
): { nodes: NodeRecord[]; edges: EdgeRecord[] } {
  const taken = new Set(used);
  const ids = new Map<string, string>();
  for (const n of fragment.nodes) {
    const id = unique_block_id(n.id, taken);
    taken.add(id);
    ids.set(n.id, id);
  }
  const at = (n: NodeRecord) => (n.ui && typeof n.ui === 'object' ? { x: Number(n.ui.x) || 0, y: Number(n.ui.y) || 0 } : { x: 0, y: 0 });
  const minX = Math.min(...fragment.nodes.map((n) => at(n).x));
  const minY = Math.min(...fragment.nodes.map((n) => at(n).y));
  const nodes = fragment.nodes.map((n) => {
    const p = at(n);
    return {
      id: ids.get(n.id)!,
      kind: n.kind,
      params: structuredClone(n.params ?? {}),
      ui: { ...(n.ui ?? {}), x: Math.round(p.x - minX + point.x), y: Math.round(p.y - minY + point.y) },
    };
  });
  const edges = fragment.edges
    .filter((e) => ids.has(e.from.node) && ids.has(e.to.node))
    .map((e) => ({ from: { node: ids.get(e.from.node)!, port: e.from.port }, to: { node: ids.get(e.to.node)!, port: e.to.port } }));
  return { nodes, edges };
}
