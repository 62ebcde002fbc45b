// A page holding only the tidy layout, so the bench times the layout and nothing else.
import type { Direction } from '../src/client/contexts';
import { tidy_layout, type LayoutBlock } from '../src/editor/tidy';

/**
 * A graph shaped like large inspections: several cameras, each feeding a chain of filters and
 * measurements with side branches that join back into shared logic and outputs, plus loose ends.
 * Deterministic, so every round lays out the same graph.
 */
function graph(n: number): { blocks: LayoutBlock[]; wires: [string, string][] } {
  let seed = 7;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const blocks: LayoutBlock[] = [];
  const wires: [string, string][] = [];
  for (let i = 0; i < n; i++) {
    blocks.push({ id: `b${i}`, x: Math.round(rand() * 4000), y: Math.round(rand() * 3000), width: 180 + Math.round(rand() * 60), height: 60 + Math.round(rand() * 80) });
    if (i % 25 === 0) continue; // a new source
    const back = 1 + Math.floor(rand() * Math.min(i, 6));
    wires.push([`b${i - back}`, `b${i}`]);
    if (rand() < 0.3 && i > 10) wires.push([`b${Math.floor(rand() * (i - 1))}`, `b${i}`]);
  }
  return { blocks, wires };
}

(window as unknown as { tidy: (n: number, d: Direction) => number }).tidy = (n, d) => {
  const { blocks, wires } = graph(n);
  const t0 = performance.now();
  const at = tidy_layout(blocks, wires, d);
  const took = performance.now() - t0;
  if (at.size !== n) throw new Error(`tidy placed ${at.size} of ${n} blocks`);
  return took;
};
