import { useMemo, useState, type KeyboardEvent, type RefObject } from 'react';
import { CategoryLabels } from '../client/catalog';
import type { NodeSpec, Registry } from '../client/types';
import { storage_get, storage_set } from '../document/storage';
import { matching_chains, type Chain } from './chains';
import { usePaletteDrag } from './drag';
import { by_title, category_label, rank_kinds } from './search';

export const COLLAPSED_KEY = 'zorq.palette.collapsed';
const ADD_HINT = 'Click to add, or drag onto the canvas';

function read_collapsed(): Set<string> {
  const text = storage_get(COLLAPSED_KEY);
  if (text === null) return new Set();
  try {
    const value: unknown = JSON.parse(text);
    return new Set(Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);
  } catch {
    return new Set();
  }
}

interface Props {
  registry: Registry;
  onAdd: (kind: string) => void;
  onDrop: (kind: string, x: number, y: number) => void;
  chains: readonly Chain[];
  onChainAdd: (chain: Chain, at?: { x: number; y: number }) => void;
  onChainDelete: (chain: Chain) => void;
  searchRef: RefObject<HTMLInputElement | null>;
}

type Payload = { kind: string } | { chain: Chain };

/** Over the canvas area: where a dragged item may be dropped. */
function over_canvas(x: number, y: number): boolean {
  const el = document.elementFromPoint(x, y);
  return el !== null && el.closest('.canvas') !== null;
}

export function NodePalette({ registry, onAdd, onDrop, chains, onChainAdd, onChainDelete, searchRef }: Props) {
  const [search, setSearch] = useState('');
  const [marked, setMarked] = useState(0);
  const [collapsed, setCollapsed] = useState(read_collapsed);
  const [chainsOpen, setChainsOpen] = useState(true);
  const kinds = useMemo(() => Object.values(registry), [registry]);
  const { ghost, press, clicked } = usePaletteDrag((payload, x, y) => {
    if (!over_canvas(x, y)) return;
    const p = payload as Payload;
    if ('kind' in p) onDrop(p.kind, x, y);
    else onChainAdd(p.chain, { x, y });
  });

  const searching = search.trim() !== '';
  const ranked = useMemo(() => (searching ? rank_kinds(kinds, search) : []), [kinds, search, searching]);
  const shownChains = matching_chains(chains, search);
  const mark = Math.min(marked, Math.max(0, ranked.length - 1));

  const changeSearch = (text: string) => {
    setSearch(text);
    setMarked(0);
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setMarked(Math.min(mark + 1, Math.max(0, ranked.length - 1)));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setMarked(Math.max(mark - 1, 0));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const spec = ranked[mark];
      if (spec) onAdd(spec.kind);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      changeSearch('');
      e.currentTarget.blur();
    }
  };

  const toggleCategory = (category: string) => {
    const next = new Set(collapsed);
    if (next.has(category)) next.delete(category);
    else next.add(category);
    setCollapsed(next);
    storage_set(COLLAPSED_KEY, JSON.stringify([...next]));
  };

  const kindItem = (spec: NodeSpec, withCategory: boolean, active = false) => (
    <button
      key={spec.kind}
      type="button"
      className={`palette-item${active ? ' active' : ''}`}
      data-category={spec.category}
      data-kind={spec.kind}
      title={`${spec.description}\n${ADD_HINT}`}
      onPointerDown={(e) => press(e, spec.title, { kind: spec.kind })}
      onClick={() => clicked() && onAdd(spec.kind)}
    >
      <span className="block-dot" />
      <span className="palette-item-text">
        <b>{spec.title}</b>
        {withCategory && <span className="cat-tag"> {category_label(spec.category) ?? spec.category}</span>}
        <span className="small">{spec.description}</span>
      </span>
    </button>
  );

  const chainItem = (chain: Chain) => (
    <div key={chain.name} className="palette-chain">
      <button
        type="button"
        className="palette-item"
        data-category="chain"
        title={`${chain.blocks} blocks with their settings and wires\n${ADD_HINT}`}
        onPointerDown={(e) => press(e, chain.name, { chain })}
        onClick={() => clicked() && onChainAdd(chain)}
      >
        <span className="block-dot" />
        <span className="palette-item-text">
          <b>{chain.name}</b>
          <span className="small">{chain.blocks} blocks</span>
        </span>
      </button>
      <button
        type="button"
        className="chain-delete"
        title={`Delete the saved chain “${chain.name}”`}
        onClick={() => onChainDelete(chain)}
      >
        ×
      </button>
    </div>
  );

  const sections = CategoryLabels.map(([category, label]) => {
    const list = kinds.filter((k) => k.category === category).sort(by_title);
    if (list.length === 0) return null;
    const closed = collapsed.has(category);
    return (
      <section key={category} className={closed ? 'collapsed' : undefined}>
        <button type="button" className="group-header" aria-expanded={!closed} onClick={() => toggleCategory(category)}>
          <span className="chevron">▾</span>
          {label}
          <span className="count">{list.length}</span>
        </button>
        {!closed && <div className="palette-section">{list.map((spec) => kindItem(spec, false))}</div>}
      </section>
    );
  });

  return (
    <aside className="palette" aria-label="Nodes">
      <div className="palette-search">
        <input
          ref={searchRef}
          type="search"
          value={search}
          placeholder={`Search ${kinds.length} nodes  (Ctrl+K)`}
          aria-label="Search nodes"
          spellCheck={false}
          onChange={(e) => changeSearch(e.target.value)}
          onKeyDown={onKey}
        />
      </div>
      <div className="palette-list">
        {shownChains.length > 0 && (
          <section className={chainsOpen ? undefined : 'collapsed'}>
            <button type="button" className="group-header" aria-expanded={chainsOpen} onClick={() => setChainsOpen(!chainsOpen)}>
              <span className="chevron">▾</span>
              My chains
              <span className="count">{shownChains.length}</span>
            </button>
            {chainsOpen && <div className="palette-section">{shownChains.map(chainItem)}</div>}
          </section>
        )}
        {searching ? (
          ranked.length > 0 ? (
            <div className="palette-section">{ranked.map((spec, i) => kindItem(spec, true, i === mark))}</div>
          ) : (
            shownChains.length === 0 && <p className="muted">No node matches “{search}”.</p>
          )
        ) : (
          sections
        )}
      </div>
      {ghost && (
        <div className="palette-ghost" style={{ left: ghost.x, top: ghost.y }}>
          {ghost.label}
        </div>
      )}
    </aside>
  );
}
