// Saved chains of blocks as "chains_list" answers them.
import { parse_fragment, type GraphFragment } from '../document/fragment';

export interface Chain {
  name: string;
  fragment: GraphFragment;
  blocks: number;
}

/** The usable chains of a "chains_list" reply; anything else in it is left out. */
export function read_chains(reply: unknown): Chain[] {
  if (!Array.isArray(reply)) return [];
  const chains: Chain[] = [];
  for (const item of reply) {
    if (item === null || typeof item !== 'object') continue;
    const c = item as { name?: unknown; fragment?: unknown; blocks?: unknown };
    if (typeof c.name !== 'string') continue;
    const fragment = parse_fragment(JSON.stringify(c.fragment ?? null));
    if (!fragment) continue;
    chains.push({ name: c.name, fragment, blocks: typeof c.blocks === 'number' ? c.blocks : fragment.nodes.length });
  }
  return chains;
}

/** Chains whose name holds the whole trimmed search text, ignoring case (all of them for no text). */
export function matching_chains(chains: readonly Chain[], search: string): Chain[] {
  const text = search.trim().toLowerCase();
  return text === '' ? [...chains] : chains.filter((c) => c.name.toLowerCase().includes(text));
}
