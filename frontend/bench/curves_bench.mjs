// Redraw time of the training curves chart with 10,000 points per series in headless Chromium.
// Prints the timings; it does not fail on them (the target is 16 ms per redraw).
import { spread, withBenchPage } from './support.mjs';

await withBenchPage('curves.html', async (page) => {
  await page.waitForFunction(() => typeof window.redraw === 'function');
  for (const n of [1000, 10000]) {
    const times = await page.evaluate((count) => {
      for (let i = 0; i < 5; i++) window.redraw(count);
      const t = [];
      for (let i = 0; i < 30; i++) t.push(window.redraw(count));
      return t.sort((a, b) => a - b);
    }, n);
    const { median, p90 } = spread(times);
    console.log(`curves_redraw/${n}_points_x3_series: median ${median.toFixed(2)} ms, p90 ${p90.toFixed(2)} ms (target 16 ms)`);
  }
});
