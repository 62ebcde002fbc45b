// Redraw time of the training curves chart with 10,000 points per series in headless Chromium.
// Prints the timings; it does not fail on them (the target is 16 ms per redraw).
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import react from '@vitejs/plugin-react';
import { launchBrowser, serveDist } from '../e2e/support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = await mkdtemp(join(tmpdir(), 'zorq-curves-bench-'));
await build({
  root: here,
  base: './',
  logLevel: 'warn',
  plugins: [react()],
  build: { outDir: out, emptyOutDir: true, rollupOptions: { input: join(here, 'curves.html') } },
});
const server = await serveDist(out);
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(`${server.url}curves.html`);
  await page.waitForFunction(() => typeof window.redraw === 'function');
  for (const n of [1000, 10000]) {
    const times = await page.evaluate((count) => {
      for (let i = 0; i < 5; i++) window.redraw(count);
      const t = [];
      for (let i = 0; i < 30; i++) t.push(window.redraw(count));
      return t.sort((a, b) => a - b);
    }, n);
    const median = times[Math.floor(times.length / 2)];
    const p90 = times[Math.floor(times.length * 0.9)];
    console.log(`curves_redraw/${n}_points_x3_series: median ${median.toFixed(2)} ms, p90 ${p90.toFixed(2)} ms (target 16 ms)`);
  }
} finally {
  await browser.close();
  await server.close();
  await rm(out, { recursive: true, force: true });
}
