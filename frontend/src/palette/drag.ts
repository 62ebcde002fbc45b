import { useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';

/** A press that moves this far (straight-line distance) becomes a drag. */
export const DRAG_DISTANCE = 6;

export interface Ghost {
  label: string;
  x: number;
  y: number;
}

/**
 * Click or drag of palette items. `press` starts tracking an item; a release after a drag calls
 * `drop` with the pointer position, and the click that may follow it is swallowed by `clicked`.
 */
export function usePaletteDrag(drop: (payload: unknown, x: number, y: number) => void) {
  const [ghost, setGhost] = useState<Ghost | null>(null);
  const dragged = useRef(false);

  const press = (e: ReactPointerEvent, label: string, payload: unknown) => {
    if (e.button !== 0) return;
    dragged.current = false;
    const start = { x: e.clientX, y: e.clientY };
    const move = (ev: PointerEvent) => {
      if (!dragged.current && Math.hypot(ev.clientX - start.x, ev.clientY - start.y) < DRAG_DISTANCE) return;
      dragged.current = true;
      setGhost({ label, x: ev.clientX + 10, y: ev.clientY + 6 });
    };
    const up = (ev: PointerEvent) => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', cancel);
      setGhost(null);
      if (dragged.current) drop(payload, ev.clientX, ev.clientY);
    };
    const cancel = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', cancel);
      setGhost(null);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', cancel);
  };

  /** True for a real click; false for the click that ends a drag. */
  const clicked = () => {
    const was = dragged.current;
    dragged.current = false;
    return !was;
  };

  return { ghost, press, clicked };
}
