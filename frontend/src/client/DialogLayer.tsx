import { useLayoutEffect, useState, type ReactNode } from 'react';

// Dialogs stack in the order they open: one opened from another dialog comes above it.
let openLayers = 0;
let lastLayer = 0;

/** A stacking level of its own for one dialog, above every dialog open before it. */
export function DialogLayer({ children }: { children: ReactNode }) {
  const [level, setLevel] = useState(0);
  useLayoutEffect(() => {
    if (openLayers === 0) lastLayer = 0;
    openLayers += 1;
    lastLayer += 1;
    setLevel(lastLayer);
    return () => {
      openLayers -= 1;
    };
  }, []);
  return (
    <div className="dialog-layer" style={{ zIndex: 10 + level }}>
      {children}
    </div>
  );
}
