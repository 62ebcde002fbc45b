import type { PointerEvent } from 'react';
import { reading_text, with_unit, type AreaStats } from './probe';

const keep = (e: PointerEvent) => e.stopPropagation();

/** Statistics of a dragged rectangle, over the thumbnail's top-left corner. */
export function AreaProbe({ stats, onClose }: { stats: AreaStats; onClose: () => void }) {
  const [x0, y0, x1, y1] = stats.rect;
  const bins = Array.isArray(stats.histogram) ? stats.histogram : [];
  const tallest = Math.max(1, ...bins);
  return (
    <div className="probe-area nodrag nopan nowheel" onPointerDown={keep} onPointerMove={keep} onPointerUp={keep}>
      <div className="pv-title">
        {x1 - x0}×{y1 - y0} px · {stats.pixels} values
        <button type="button" className="pv-close" title="Close" onClick={onClose}>
          ×
        </button>
      </div>
      <svg
        className="probe-hist"
        viewBox={`0 0 ${Math.max(1, bins.length)} 1`}
        preserveAspectRatio="none"
        role="img"
        aria-label="Histogram of the values"
      >
        <title>Histogram of the values</title>
        {bins.map((count, i) => {
          const h = count / tallest;
          return <rect key={i} x={i + 0.1} width={0.8} y={1 - h} height={h} />;
        })}
      </svg>
      <div className="probe-range">
        <span>{with_unit(stats.min, stats.unit)}</span>
        <span>{with_unit(stats.max, stats.unit)}</span>
      </div>
      <div>
        mean <b>{with_unit(stats.mean, stats.unit)}</b> · std {reading_text(stats.std)}
      </div>
    </div>
  );
}
