// A page holding only the curves chart, so the bench times its redraw and nothing else.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import '../src/styles.css';
import type { Curves, Point } from '../src/training/curves';
import { TrainingCurvesChart } from '../src/training/TrainingCurvesChart';

function curves(n: number, shift: number): Curves {
  const wave = (k: number, f: number) => Math.sin(k / f + shift) * 0.05;
  const make = (fn: (k: number) => number): Point[] => Array.from({ length: n }, (_, k) => [k, fn(k)]);
  return {
    x: 'step',
    series: [
      { name: 'accuracy', lower_is_better: false, points: make((k) => 0.5 + (0.4 * k) / n + wave(k, 50)) },
      { name: 'mAP50', lower_is_better: false, points: make((k) => 0.3 + (0.5 * k) / n + wave(k, 70)) },
      { name: 'loss', lower_is_better: true, points: make((k) => 2 * Math.exp(-k / (n / 4)) + wave(k, 30)) },
    ],
  };
}

const root = createRoot(document.getElementById('root')!);
let round = 0;
/** Renders new curves and forces style and layout; answers the milliseconds it took. */
(window as unknown as { redraw: (n: number) => number }).redraw = (n: number) => {
  const data = curves(n, round++);
  const t0 = performance.now();
  flushSync(() => root.render(<TrainingCurvesChart curves={data} live={false} />));
  document.body.getBoundingClientRect();
  void document.querySelector('polyline')?.getBBox();
  return performance.now() - t0;
};

/** Shows given curves, as a view would after a progress event or a `training_curves` reply. */
(window as unknown as { show: (c: Curves, live: boolean) => void }).show = (c, live) =>
  flushSync(() => root.render(<TrainingCurvesChart curves={c} live={live} />));
