// Escape closes the topmost open thing only: every dialog, and every view inside one that Escape
// steps back from, takes its turn here in the order it opened.
import { useEffect, useRef } from 'react';

const open: { current: (e: KeyboardEvent) => void }[] = [];

function onKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || open.length === 0) return;
  // Fields that handle Escape themselves (a rename, a menu's search) have stopped it already.
  e.stopImmediatePropagation();
  e.preventDefault();
  open[open.length - 1].current(e);
}

/**
 * While `active`, Escape calls `close` when this is the latest opened of the active ones; the key
 * goes no further. A dialog that must not close now (a training runs) passes a `close` that
 * does nothing, so that the one below it stays too.
 */
export function useEscape(close: (e: KeyboardEvent) => void, active = true) {
  const ref = useRef(close);
  ref.current = close;
  useEffect(() => {
    if (!active) return;
    const entry = { current: (e: KeyboardEvent) => ref.current(e) };
    if (open.length === 0) window.addEventListener('keydown', onKey);
    open.push(entry);
    return () => {
      open.splice(open.indexOf(entry), 1);
      if (open.length === 0) window.removeEventListener('keydown', onKey);
    };
  }, [active]);
}
