// The split check of the dataset browser against the real back end: a dataset whose fifth
// picture is a brightened copy of the first is split automatically (the copy joins its twin) and
// picture by picture (the copy is held back and flagged). ZORQ_STUDIO names the program; it is
// stopped by its pid.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, studioHost, endStudio, startStudio, openEditor, loadGraph, openDatasetBrowser, writeDatasetFolder, workFolder } from './support.mjs';

const { program, unavailable } = studioHost('ZORQ_STUDIO');

let work;
let child;
let browser;
let page;

/** A 24-bit BMP of a brightness ramp turned by `angle`, plus `lift`. */
function rampBmp(width, height, angle, lift) {
  const stride = Math.ceil((width * 3) / 4) * 4;
  const buf = Buffer.alloc(54 + stride * height);
  buf.write('BM', 0, 'ascii');
  buf.writeUInt32LE(buf.length, 2);
  buf.writeUInt32LE(54, 10);
  buf.writeUInt32LE(40, 14);
  buf.writeInt32LE(width, 18);
  buf.writeInt32LE(height, 22);
  buf.writeUInt16LE(1, 26);
  buf.writeUInt16LE(24, 28);
  buf.writeUInt32LE(stride * height, 34);
  const [c, s] = [Math.cos(angle), Math.sin(angle)];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const u = ((x - width / 2) * c + (y - height / 2) * s) / width;
      const v = Math.max(0, Math.min(255, Math.round(128 + 200 * u + lift)));
      const at = 54 + (height - 1 - y) * stride + x * 3; // rows bottom-up, blue first
      buf[at] = v;
      buf[at + 1] = v;
      buf[at + 2] = 255 - v;
    }
  }
  return buf;
}

/** Ten pictures s0..s9 at ten angles; s4 is s0 a little brighter. */
function writeDataset(dir) {
  const pictures = Array.from({ length: 10 }, (_, i) => {
    const angle = i === 4 ? 0 : (i * Math.PI) / 5;
    return { id: `p0${i}`, file: rampBmp(120, 90, angle, i === 4 ? 6 : 0), ext: 'bmp', width: 120, height: 90, name: `s${i}` };
  });
  return writeDatasetFolder(dir, [], pictures);
}

/** Waits until the text of `locator` satisfies `ok`; returns it. */
async function textWhere(locator, ok) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const text = (await locator.count()) > 0 ? await locator.innerText() : '';
    if (ok(text)) return text;
    if (Date.now() > deadline) assert.fail(`text never matched: ${JSON.stringify(text)}`);
    await page.waitForTimeout(50);
  }
}

before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-split-e2e-');
  await writeDataset(join(work, 'set'));
  child = startStudio(program, join(work, 'data'));
  ({ browser, page } = await openEditor(child));
  await page.waitForSelector('.react-flow__node[data-id="det"]');
  await page.waitForFunction(() => !document.querySelector('button.run')?.hasAttribute('disabled'));
});

after(() => endStudio(browser, child, work));

test('the split check keeps a copy with its twin, and flags it when every picture stands alone', { skip: unavailable }, async () => {
  const doc = {
    version: 1,
    nodes: [{ id: 'collect', kind: 'out.dataset', params: { folder: join(work, 'set') }, ui: { x: 0, y: 0 } }],
    edges: [],
  };
  await loadGraph(page, doc);
  const dialog = await openDatasetBrowser(page, 'collect');
  await dialog.getByText('10 pictures').waitFor();
  await dialog.getByRole('button', { name: 'Split check' }).click();

  const panel = dialog.locator('.train-split');
  const counts = panel.locator('.split-counts');
  // Automatic: the brightened copy joins s0's group, so nothing straddles the split.
  await counts.getByText(/Kept together, for example: s0 \(2\)\./).waitFor();
  assert.match(await counts.innerText(), /^\d+ training and \d+ check pictures, from 9 groups \(\d+ held back\)\./);
  assert.match(await counts.innerText(), /1 picture joined a group because they look nearly the same as one in it/);
  await panel.getByText('No check picture looks like a copy of a training picture.').waitFor();
  assert.equal(await dialog.locator('.train-split.warn').count(), 0);

  // Every picture on its own: every fifth picture is held back, s4 among them, and s4 ≈ s0.
  await panel.getByRole('combobox').selectOption({ label: 'Every picture on its own' });
  await panel.getByText(/^⚠ 1 check picture looks almost the same as a training picture \(s4 ≈ s0\)\./).waitFor();
  await textWhere(counts, (t) => t === '8 training and 2 check pictures, from 10 groups (2 held back).');
  await dialog.locator('.train-split.warn').waitFor();
  await page.screenshot({ path: join(E2E_OUT, 'split-check.png') });

  // For a detector only reviewed pictures count: none yet.
  await dialog.getByRole('button', { name: 'for a detector' }).click();
  await textWhere(counts, (t) => t === '0 training and 0 check pictures, from 0 groups (0 held back).');
});
