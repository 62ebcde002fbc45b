// Ranking of block kinds for a search text, shared by the palette and the quick-add menu.
import { CategoryLabels, PortTypeCompat } from '../client/catalog';
import type { NodeSpec } from '../client/types';

/** A wire being dragged out of a port: the new block must be able to take it. */
export interface WireEnd {
  side: 'output' | 'input';
  type: string;
  node: string;
  port: string;
}

const LABELS = new Map(CategoryLabels);
const collator = new Intl.Collator();

export const by_title = (a: NodeSpec, b: NodeSpec) => collator.compare(a.title, b.title);

export function category_label(category: string): string | undefined {
  return LABELS.get(category);
}

function word_parts(text: string): string[] {
  return text.split(/[\s/_.-]+/).filter((p) => p !== '');
}

/** The text itself or one of its word parts starts with the word. */
function part_starts_with(text: string, word: string): boolean {
  return word_parts(text).some((p) => p.startsWith(word));
}

/** The word's characters appear in the text in the same order, not necessarily together. */
function in_order(word: string, text: string): boolean {
  let at = 0;
  for (const ch of word) {
    const found = text.indexOf(ch, at);
    if (found < 0) return false;
    at = found + ch.length;
  }
  return true;
}

/** One kind's score for one search word; the word is already in lower case. */
export function score_node_match(spec: NodeSpec, word: string): number {
  const title = spec.title.toLowerCase();
  const keywords = (spec.keywords ?? []).map((k) => k.toLowerCase());
  const bonus = keywords.includes(word) ? 5 : 0;
  if (title.startsWith(word)) return 100 + bonus;
  if (part_starts_with(title, word)) return 70 + bonus;
  if (title.includes(word)) return 50 + bonus;
  if (keywords.some((k) => k.startsWith(word) || part_starts_with(k, word))) return 40;
  if (keywords.some((k) => k.includes(word))) return 30;
  const label = category_label(spec.category)?.toLowerCase();
  if (spec.kind.toLowerCase().includes(word) || (label !== undefined && label.startsWith(word))) return 25;
  if (spec.description.toLowerCase().includes(word)) return 10;
  if ([...word].length >= 4 && in_order(word, title)) return 5;
  return 0;
}

/** Whether a kind has a port that can take the wire. */
export function takes_wire(spec: NodeSpec, wire: WireEnd): boolean {
  return wire.side === 'output'
    ? spec.inputs.some((p) => PortTypeCompat(wire.type, p.type))
    : spec.outputs.some((p) => PortTypeCompat(p.type, wire.type));
}

/** The kind's first port that can take the wire, in its port order. */
export function first_port_for(spec: NodeSpec, wire: WireEnd): string | undefined {
  const port =
    wire.side === 'output'
      ? spec.inputs.find((p) => PortTypeCompat(wire.type, p.type))
      : spec.outputs.find((p) => PortTypeCompat(p.type, wire.type));
  return port?.name;
}

/** Matching kinds, best first; every word must match. */
export function rank_kinds(kinds: Iterable<NodeSpec>, query: string, wire?: WireEnd): NodeSpec[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== '');
  const scored: { spec: NodeSpec; total: number }[] = [];
  for (const spec of kinds) {
    if (wire && !takes_wire(spec, wire)) continue;
    let total = 0;
    let all = true;
    for (const word of words) {
      const score = score_node_match(spec, word);
      if (score === 0) {
        all = false;
        break;
      }
      total += score;
    }
    if (all) scored.push({ spec, total });
  }
  scored.sort((a, b) => b.total - a.total || by_title(a.spec, b.spec));
  return scored.map((s) => s.spec);
}
