import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import type { Registry } from '../client/types';
import { category_label, rank_kinds, type WireEnd } from './search';

export interface QuickAddRequest {
  x: number;
  y: number;
  wire?: WireEnd;
}

interface Props {
  request: QuickAddRequest;
  registry: Registry;
  onPick: (kind: string) => void;
  onClose: () => void;
}

/** Where the menu stands: at the point, moved back so that it fits in the window. */
export function menu_position(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return { left: Math.max(0, Math.min(x, width - 340)), top: Math.max(0, Math.min(y, height - 380)) };
}

export function QuickAddMenu({ request, registry, onPick, onClose }: Props) {
  const [text, setText] = useState('');
  const [marked, setMarked] = useState(0);
  const list = useRef<HTMLDivElement>(null);
  const kinds = useMemo(() => Object.values(registry), [registry]);
  const found = useMemo(() => {
    const ranked = rank_kinds(kinds, text, request.wire);
    return text.trim() === '' ? ranked : ranked.slice(0, 50);
  }, [kinds, text, request.wire]);
  const mark = Math.min(marked, Math.max(0, found.length - 1));

  useEffect(() => {
    const item = list.current?.querySelector<HTMLElement>('.quickadd-item.active');
    item?.scrollIntoView?.({ block: 'nearest' });
  }, [mark]);

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    const keys: Record<string, () => void> = {
      ArrowDown: () => setMarked(Math.min(mark + 1, Math.max(0, found.length - 1))),
      ArrowUp: () => setMarked(Math.max(0, mark - 1)),
      Enter: () => found[mark] && onPick(found[mark].kind),
      Escape: onClose,
    };
    const action = keys[e.key];
    if (!action) return;
    e.preventDefault();
    e.stopPropagation();
    action();
  };

  const at = menu_position(request.x, request.y, window.innerWidth, window.innerHeight);
  return (
    <>
      <div
        className="quickadd-backdrop"
        onPointerDown={onClose}
        onContextMenu={(e) => {
          e.preventDefault();
          onClose();
        }}
      />
      <div className="quickadd" style={{ left: at.left, top: at.top, zIndex: 21 }} role="dialog" aria-label="Add a node">
        <input
          autoFocus
          value={text}
          placeholder={request.wire ? `Connect ${request.wire.type} to…` : 'Add node…'}
          aria-label="Search nodes to add"
          spellCheck={false}
          onChange={(e) => {
            setText(e.target.value);
            setMarked(0);
          }}
          onKeyDown={onKey}
        />
        <div className="quickadd-list" ref={list} role="listbox">
          {found.length === 0 ? (
            <p className="muted">Nothing matches{request.wire ? ' that can take this wire' : ''}.</p>
          ) : (
            found.map((spec, i) => (
              <button
                key={spec.kind}
                type="button"
                role="option"
                aria-selected={i === mark}
                className={`quickadd-item${i === mark ? ' active' : ''}`}
                data-category={spec.category}
                onMouseMove={() => i !== mark && setMarked(i)}
                onClick={() => onPick(spec.kind)}
              >
                <span className="block-dot" />
                <b>{spec.title}</b>
                <span className="cat-tag">{category_label(spec.category) ?? spec.category}</span>
              </button>
            ))
          )}
        </div>
      </div>
    </>
  );
}
