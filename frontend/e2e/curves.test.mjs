// The training curves chart in Chromium, in the light and the dark theme: axes, captions, hover
// values and advice must be there and the plots must actually be drawn.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { build } from 'vite';
import { E2E_OUT, launchBrowser, serveDist, workFolder } from './support.mjs';

const benchDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'bench');
let dist;
let server;
let browser;

const CURVES = {
  x: 'epoch',
  series: [
    { name: 'box_loss', lower_is_better: true, points: [[1, 2.4], [2, 1.9], [3, 1.5], [4, 1.2], [5, 1.05], [6, 0.9]] },
    { name: 'mAP50', lower_is_better: false, points: [[1, 0.12], [2, 0.3], [3, 0.41], [4, 0.52], [5, 0.58], [6, 0.66]] },
  ],
};

before(async () => {
  dist = await workFolder('zorq-curves-e2e-');
  await build({
    root: benchDir,
    base: './',
    logLevel: 'warn',
    plugins: [react()],
    build: { outDir: dist, emptyOutDir: true, rollupOptions: { input: join(benchDir, 'curves.html') } },
  });
  server = await serveDist(dist);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

/** Pixels of a screenshot that differ clearly from its top-left (background) pixel. */
async function inkedPixels(page, png) {
  return page.evaluate(async (url) => {
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (Math.abs(d[i] - d[0]) + Math.abs(d[i + 1] - d[1]) + Math.abs(d[i + 2] - d[2]) > 60) n++;
    }
    return { inked: n, total: d.length / 4, background: [d[0], d[1], d[2]] };
  }, `data:image/png;base64,${png.toString('base64')}`);
}

for (const scheme of ['light', 'dark']) {
  test(`draws readable curves with hover values in the ${scheme} theme`, async () => {
    const page = await browser.context.newPage();
    await page.emulateMedia({ colorScheme: scheme });
    await page.setViewportSize({ width: 700, height: 500 });
    await page.goto(`${server.url}curves.html`);
    await page.waitForFunction(() => typeof window.show === 'function');
    await page.evaluate((c) => window.show(c, false), CURVES);

    const figures = page.locator('figure.curve');
    assert.equal(await figures.count(), 2);
    // Higher-is-better first; captions carry last and best values.
    await page.getByText('last 66.0% · best 66.0% at epoch 6').waitFor();
    await page.getByText('last 0.900 · best 0.900 at epoch 6').waitFor();
    assert.equal(await page.getByRole('img', { name: 'mAP50 by epoch' }).count(), 1);
    assert.equal(await page.locator('text.viz-tick', { hasText: 'epoch 6' }).count(), 2);
    await page.getByText('mAP50 was still improving at the end: training longer would probably help.').waitFor();

    // Hover the left third of the first plot: every figure shows its value at the same epoch.
    const box = await page.getByRole('img', { name: 'mAP50 by epoch' }).boundingBox();
    await page.mouse.move(box.x + box.width * (38 + 214 * 0.2) / 260, box.y + box.height / 2);
    await page.getByText('epoch 2: 30.0%').waitFor();
    await page.getByText('epoch 2: 1.90').waitFor();
    assert.equal(await page.locator('line.viz-crosshair').count(), 2);

    const shot = await page.locator('.viz.curves').screenshot({ path: join(E2E_OUT, `curves-${scheme}.png`) });
    const { inked, total, background } = await inkedPixels(page, shot);
    assert.ok(inked > total * 0.01, `only ${inked} of ${total} pixels drawn`);
    const dark = background.reduce((a, b) => a + b, 0) < 3 * 128;
    assert.equal(dark, scheme === 'dark', `background ${background} in the ${scheme} theme`);

    // Live charts give no advice.
    await page.evaluate((c) => window.show(c, true), CURVES);
    assert.equal(await page.locator('.curves-advice').count(), 0);
    await page.close();
  });
}
