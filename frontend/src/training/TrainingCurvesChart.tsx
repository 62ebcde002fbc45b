import { useMemo, useState, type MouseEvent } from 'react';
import {
  CHART,
  PLOT_X0,
  PLOT_X1,
  PLOT_Y0,
  PLOT_Y1,
  chart_number_text,
  curves_advice,
  hovered_x,
  layout_chart,
  nearest_point,
  type ChartLayout,
  type Curves,
  type FigureLayout,
} from './curves';

/** One small line chart per measured series, with one shared hover position. */
export function TrainingCurvesChart({ curves, live }: { curves: Curves; live: boolean }) {
  const [hoverX, setHoverX] = useState<number | null>(null);
  const layout = useMemo(() => layout_chart(curves), [curves]);
  const advice = useMemo(() => (live ? null : curves_advice(curves)), [curves, live]);
  if (!layout) return null;
  return (
    <div className="viz curves">
      <div className="viz-grid curves">
        {layout.figures.map((f) => (
          <Figure key={f.series.name} f={f} layout={layout} axis={curves.x} hoverX={hoverX} setHoverX={setHoverX} />
        ))}
      </div>
      {advice && <p className="curves-advice muted">{advice}</p>}
    </div>
  );
}

function Figure(props: {
  f: FigureLayout;
  layout: ChartLayout;
  axis: string;
  hoverX: number | null;
  setHoverX: (x: number | null) => void;
}) {
  const { f, layout, axis, hoverX } = props;
  const near = hoverX === null ? null : nearest_point(f.series.points, hoverX);
  const caption = near
    ? `${axis} ${chart_number_text(near[0])}: ${f.valueText(near[1])}`
    : `last ${f.valueText(f.last[1])} · best ${f.valueText(f.best[1])} at ${axis} ${chart_number_text(f.best[0])}`;
  const onMove = (e: MouseEvent<SVGSVGElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    if (box.width > 0) props.setHoverX(hovered_x(layout, e.clientX - box.left, box.width));
  };
  const one = f.series.points.length === 1 ? f.series.points[0] : null;
  return (
    <figure className="viz-figure curve">
      <figcaption>
        <b>{f.series.name}</b> <span className="muted">{caption}</span>
      </figcaption>
      <svg
        viewBox={`0 0 ${CHART.width} ${CHART.height}`}
        role="img"
        aria-label={`${f.series.name} by ${axis}`}
        onMouseMove={onMove}
        onMouseLeave={() => props.setHoverX(null)}
      >
        {f.grid.map((g, k) => (
          <g key={k}>
            <line className="viz-grid-line" x1={PLOT_X0} x2={PLOT_X1} y1={g.y} y2={g.y} />
            <text className="viz-tick" x={34} y={g.y + 3} textAnchor="end">
              {g.label}
            </text>
          </g>
        ))}
        <text className="viz-tick" x={PLOT_X0} y={114}>
          {chart_number_text(layout.xMin)}
        </text>
        <text className="viz-tick" x={PLOT_X1} y={114} textAnchor="end">
          {`${axis} ${chart_number_text(layout.xMax)}`}
        </text>
        {f.path && <polyline className={`viz-line ${f.style}`} points={f.path} />}
        {one && <circle className={`viz-marker ${f.style}`} cx={f.mapX(one[0])} cy={f.mapY(one[1])} r={4} />}
        <circle className={`viz-marker ${f.style}`} cx={f.mapX(f.best[0])} cy={f.mapY(f.best[1])} r={4}>
          <title>{`best ${f.valueText(f.best[1])} at ${axis} ${chart_number_text(f.best[0])}`}</title>
        </circle>
        {near && <line className="viz-crosshair" x1={f.mapX(near[0])} x2={f.mapX(near[0])} y1={PLOT_Y0} y2={PLOT_Y1} />}
      </svg>
    </figure>
  );
}
