// Time of the editor's tidy layout on a 300-block graph in headless Chromium, both flow
// directions. Prints the timings; it does not fail on them (the target is 50 ms).
import { spread, withBenchPage } from './support.mjs';

await withBenchPage('tidy.html', async (page) => {
  await page.waitForFunction(() => typeof window.tidy === 'function');
  for (const dir of ['LR', 'TB']) {
    const times = await page.evaluate((d) => {
      for (let i = 0; i < 5; i++) window.tidy(300, d);
      const t = [];
      for (let i = 0; i < 30; i++) t.push(window.tidy(300, d));
      return t.sort((a, b) => a - b);
    }, dir);
    const { median, p90 } = spread(times);
    console.log(`tidy/300_blocks_${dir}: median ${median.toFixed(2)} ms, p90 ${p90.toFixed(2)} ms (target 50 ms)`);
  }
});
