// Builds one bench page with vite, serves it and opens it in headless Chromium.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import react from '@vitejs/plugin-react';
import { launchBrowser, serveDist } from '../e2e/support.mjs';

const here = dirname(fileURLToPath(import.meta.url));

/** Runs `body(page)` on the built `html` page; cleans up whatever happens. */
export async function withBenchPage(html, body) {
  const out = await mkdtemp(join(tmpdir(), 'zorq-bench-'));
  await build({
    root: here,
    base: './',
    logLevel: 'warn',
    plugins: [react()],
    build: { outDir: out, emptyOutDir: true, rollupOptions: { input: join(here, html) } },
  });
  const server = await serveDist(out);
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(`${server.url}${html}`);
    await body(page);
  } finally {
    await browser.close();
    await server.close();
    await rm(out, { recursive: true, force: true });
  }
}

/** Median and 90th percentile of sorted timings. */
export function spread(sorted) {
  return { median: sorted[Math.floor(sorted.length / 2)], p90: sorted[Math.floor(sorted.length * 0.9)] };
}
