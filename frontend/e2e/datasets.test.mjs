// The dataset browser and label editor against the real back end: a dataset folder written by
// this test is opened from a Collect Dataset block, labelled, reviewed and filtered, then opened
// again. ZORQ_STUDIO names the program; it is stopped by its pid.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, studioHost, endStudio, startStudio, openEditor, loadGraph, solidPngFile, openDatasetBrowser, writeDatasetFolder, workFolder } from './support.mjs';

const { program, unavailable } = studioHost('ZORQ_STUDIO');

let work;
let dataset;
let child;
let browser;
let page;

/** Three pictures a (oldest), b and c, 400 × 200, with the class "scratch". */
function writeDataset(dir) {
  const pictures = ['a', 'b', 'c'].map((id, i) => ({ id, file: solidPngFile(400, 200, [40 * i, 120, 200]), width: 400, height: 200 }));
  return writeDatasetFolder(dir, ['scratch'], pictures);
}

const label = async (id) => JSON.parse(await readFile(join(dataset, 'labels', `${id}.json`), 'utf8'));

/** Waits until the label file of `id` satisfies `ok`. */
async function labelWhere(id, ok) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const record = await label(id);
    if (ok(record)) return record;
    if (Date.now() > deadline) assert.fail(`labels/${id}.json never matched: ${JSON.stringify(record)}`);
    await page.waitForTimeout(50);
  }
}


before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-dataset-e2e-');
  dataset = join(work, 'set');
  await writeDataset(dataset);
  child = startStudio(program, join(work, 'data'));
  ({ browser, page } = await openEditor(child));
  await page.waitForSelector('.react-flow__node[data-id="det"]');
  await page.waitForFunction(() => !document.querySelector('button.run')?.hasAttribute('disabled'));
});

after(() => endStudio(browser, child, work));

const dialog = () => page.getByRole('dialog', { name: 'Dataset · collect' });
const tile = (id) => dialog().locator(`.dataset-tile[data-id="${id}"]`);

async function openBrowser() {
  await (await openDatasetBrowser(page, 'collect')).getByText('3 pictures').waitFor();
}

/** A point of the label canvas given in picture pixels (400 × 200). */
async function at(x, y) {
  const box = await dialog().locator('svg.label-canvas').boundingBox();
  return { x: box.x + (x * box.width) / 400, y: box.y + (y * box.height) / 200 };
}

async function drag(from, to) {
  const a = await at(...from);
  const b = await at(...to);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move(b.x, b.y, { steps: 8 });
  await page.mouse.up();
}

test('labels, reviews and filters a dataset, and the edits are there when it is opened again', { skip: unavailable }, async () => {
  const doc = { version: 1, nodes: [{ id: 'collect', kind: 'out.dataset', params: { folder: dataset }, ui: { x: 0, y: 0 } }], edges: [] };
  await loadGraph(page, doc);
  await openBrowser();
  assert.deepEqual(await dialog().locator('.dataset-tile').evaluateAll((ts) => ts.map((t) => t.dataset.id)), ['c', 'b', 'a']);
  await tile('c').locator('.dataset-thumb img').waitFor();

  // Newest picture: draw two boxes, move the first, delete the second, mark NG, accept.
  await tile('c').click();
  await dialog().locator('.dataset-stage img').waitFor();
  await drag([40, 40], [140, 120]);
  await labelWhere('c', (r) => r.boxes.length === 1);
  await drag([250, 50], [350, 150]);
  await labelWhere('c', (r) => r.boxes.length === 2);
  await page.keyboard.press('Delete');
  await labelWhere('c', (r) => r.boxes.length === 1);
  const inside = await at(90, 80);
  await page.mouse.click(inside.x, inside.y); // a click selects the first box again
  await dialog().locator('.label-box.selected').waitFor();
  await drag([90, 80], [110, 90]);
  const moved = await labelWhere('c', (r) => r.boxes[0].x1 !== 40);
  assert.ok(Math.abs(moved.boxes[0].x1 - 60) <= 2 && Math.abs(moved.boxes[0].y1 - 50) <= 2, JSON.stringify(moved.boxes[0]));
  await page.keyboard.press('Escape'); // clears the selection
  await page.keyboard.press('n');
  await page.keyboard.press('Enter');
  const done = await labelWhere('c', (r) => r.reviewed);
  assert.equal(done.verdict, 'ng');
  assert.equal(done.boxes.length, 1);
  await dialog().getByText(/^2 \/ 3 · every · cam frame 1/).waitFor(); // moved on to b
  await page.screenshot({ path: join(E2E_OUT, 'label-editor.png') });

  // Back to the tiles: the filters find the reviewed NG picture only.
  await dialog().getByRole('button', { name: '← All pictures' }).click();
  await dialog().locator('.dataset-chips .chip', { hasText: 'NG' }).click();
  assert.deepEqual(await dialog().locator('.dataset-tile').evaluateAll((ts) => ts.map((t) => t.dataset.id)), ['c']);
  await dialog().locator('.dataset-chips .chip', { hasText: 'To review' }).click();
  assert.deepEqual(await dialog().locator('.dataset-tile').evaluateAll((ts) => ts.map((t) => t.dataset.id)), ['b', 'a']);
  await dialog().getByRole('button', { name: 'Close' }).click();

  // Opened again: the edits come from the folder.
  await openBrowser();
  await tile('c').locator('.dataset-verdict.ng').waitFor();
  assert.match(await tile('c').locator('.dataset-caption').innerText(), /✓\s*every\s*1 box/);
  await tile('c').click();
  await dialog().getByText('✓ Reviewed').waitFor();
  assert.equal(await dialog().locator('.label-box').count(), 1);
  await page.screenshot({ path: join(E2E_OUT, 'dataset-reopened.png') });
});
