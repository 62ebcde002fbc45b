// The heat-map check against the real back end: a product set is trained from a generated
// dataset in the MVTec layout (two products with defect masks), its heat maps are checked
// against the masks from the training result, and the evaluation results give each product
// its own border and write them into that product set. ZORQ_STUDIO_TESTHOST names the program;
// it is stopped by its pid.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, greyPng, loadGraph, openEditor, startStudio, studioHost, endStudio, installBuiltinBackbone, openFolderTraining, workFolder } from './support.mjs';

const { program, unavailable } = studioHost();

let work;
let child;
let browser;
let page;


const SIZE = 96;
const inSpot = (x, y) => x > SIZE * 0.35 && x < SIZE * 0.65 && y > SIZE * 0.35 && y < SIZE * 0.65;
/** A striped part (its stripes differ per product); `spot` paints a dark square defect. */
const part = (stripe, seed, spot = false) =>
  greyPng(SIZE, SIZE, (x, y) => (spot && inSpot(x, y) ? 15 : 140 + ((x + seed) % stripe < stripe / 2 ? 25 : -25) + ((x * 7 + y * 13 + seed * 31) % 9)));
const mask = () => greyPng(SIZE, SIZE, (x, y) => (inSpot(x, y) ? 255 : 0));

/** Two products in the MVTec layout: train/good, test/good, test/spot with masks in ground_truth/spot. */
async function writeDataset(root) {
  for (const [product, stripe] of [
    ['cup', 8],
    ['lid', 14],
  ]) {
    const at = (...parts) => join(root, product, ...parts);
    for (const folder of ['train/good', 'test/good', 'test/spot', 'ground_truth/spot']) await mkdir(at(folder), { recursive: true });
    for (let i = 0; i < 10; i++) await writeFile(at('train/good', `${i}.png`), part(stripe, i));
    for (let i = 0; i < 2; i++) await writeFile(at('test/good', `${i}.png`), part(stripe, 20 + i));
    for (let i = 0; i < 2; i++) {
      await writeFile(at('test/spot', `00${i}.png`), part(stripe, 30 + i, true));
      await writeFile(at('ground_truth/spot', `00${i}_mask.png`), mask());
    }
  }
}

/** Judged parts of both products as the Evaluate Results block writes them: the lids score higher. */
async function writeResults(folder) {
  await mkdir(folder, { recursive: true });
  const parts = [
    ['cup', 'good', 0.1],
    ['cup', 'bad', 0.35],
    ['lid', 'good', 0.6],
    ['lid', 'bad', 0.9],
  ];
  const rows = parts.map(([product, truth, score], i) => ({ source: 'set', frame: i, part: `${product}_${i}.png`, product, recognised: product, truth, a: { score } }));
  const results = { format: 'zorq-evaluation', created: '2026-01-02T03:04:05Z', running: false, border: 0.5, a_name: 'set', truth_from: 'dataset folders', rows };
  await writeFile(join(folder, 'results.json'), JSON.stringify(results));
}

const node = (id) => page.locator(`.react-flow__node[data-id="${id}"]`);

const loadDocument = (doc) => loadGraph(page, doc);

before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-heatmaps-e2e-');
  await writeDataset(join(work, 'parts'));
  await writeResults(join(work, 'eval'));
  await installBuiltinBackbone(program, join(work, 'data'));
  child = startStudio(program, join(work, 'data'));
  ({ browser, page } = await openEditor(child));
});

after(() => endStudio(browser, child, work));

test('trains a product set from a dataset with masks and checks its heat maps against them', { skip: unavailable }, async () => {
  await loadDocument({ version: 1, nodes: [{ id: 'anom', kind: 'ai.anomaly', params: { device: 'cpu' }, ui: { x: 0, y: 0 } }], edges: [] });
  const dialog = await openFolderTraining(page, 'anom');
  const field = dialog.getByRole('textbox', { name: 'Folder with the pictures' });
  await field.fill(join(work, 'parts'));
  await field.press('Enter');
  await dialog.getByText('A product set of 2 products').waitFor({ timeout: 20000 });
  await dialog.getByRole('textbox', { name: 'Save in' }).fill(join(work, 'set'));
  await dialog.getByRole('button', { name: 'Train', exact: true }).click();
  await dialog.getByText('Done.').waitFor({ timeout: 240000 });
  await dialog.getByText('The dataset has defect pictures:').waitFor();
  await dialog.getByRole('button', { name: '◐ Check the heatmaps against its masks' }).click();

  const check = page.getByRole('dialog', { name: 'Heatmaps against masks' });
  assert.equal(await check.getByRole('textbox', { name: 'Dataset' }).inputValue(), join(work, 'parts'));
  assert.equal(await check.getByRole('textbox', { name: 'Model' }).inputValue(), join(work, 'set'));
  await check.getByRole('button', { name: 'Check', exact: true }).click();
  await check.getByRole('button', { name: 'Check again' }).waitFor({ timeout: 240000 });
  const rows = check.locator('table.heat-table tbody tr');
  assert.deepEqual(
    (await rows.allInnerTexts()).map((t) => t.split('\t')[0]),
    ['cup', 'lid', 'All'],
  );
  // Each product's defects were compared: metrics with 3 decimals, two drawn defects, four pictures.
  for (let i = 0; i < 3; i++) {
    const cells = await rows.nth(i).locator('td').allInnerTexts();
    assert.match(cells[1], /^[01]\.\d{3}$/);
    assert.match(cells[2], /^[01]\.\d{3}$/);
  }
  assert.deepEqual((await rows.nth(0).locator('td').allInnerTexts()).slice(3), ['2', '4']);
  await check.getByText(/^\d+ s on .+\. Above 0\.95 is good/).waitFor();
  await check.getByText(/“All” pools every product’s pixels/).waitFor();
  // The first product's examples, with the overlay pictures drawn by the check.
  await check.getByRole('heading', { name: /· cup$/ }).first().waitFor();
  await check.locator('.heat-example img').first().waitFor({ timeout: 20000 });
  assert.match(await check.locator('.heat-example img').first().getAttribute('src'), /^data:image\/jpeg;base64,/);
  await rows.nth(1).click();
  await check.getByRole('heading', { name: /· lid$/ }).first().waitFor();
  await page.screenshot({ path: join(E2E_OUT, 'heatmap-check.png') });
  // Escape closes the check and leaves the training dialog with its result.
  await page.keyboard.press('Escape');
  await check.waitFor({ state: 'detached' });
  await dialog.getByText('Done.').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('gives each product its own border and writes them into the product set', { skip: unavailable }, async () => {
  const set = join(work, 'set');
  await loadDocument({
    version: 1,
    nodes: [
      { id: 'ds', kind: 'source.dataset', params: { folder: join(work, 'parts'), products: 'cup' }, ui: { x: 0, y: 0 } },
      { id: 'anom', kind: 'ai.anomaly', params: { model: set, device: 'cpu' }, ui: { x: 300, y: 0 } },
      { id: 'ev', kind: 'logic.evaluate', params: { folder: join(work, 'eval') }, ui: { x: 600, y: 0 } },
    ],
    edges: [
      { from: { node: 'ds', port: 'frames' }, to: { node: 'anom', port: 'frames' } },
      { from: { node: 'anom', port: 'events' }, to: { node: 'ev', port: 'events' } },
    ],
  });
  await node('ev').locator('.block-header').click();
  await page.getByRole('button', { name: '▤ Results' }).click();
  const dialog = page.getByRole('dialog', { name: 'Results · ev' });
  await dialog.getByText('4 parts · truth: dataset folders').waitFor({ timeout: 20000 });
  const tile = (label) => dialog.locator('.eval-tile', { hasText: label }).locator('b');
  // One border of 0.5 misses the cup defect and rejects the good lid.
  assert.equal(await tile('Right').innerText(), '50.0%');
  await dialog.getByRole('button', { name: 'Best border for each product' }).click();
  assert.equal(await tile('Right').innerText(), '100.0%');
  await dialog.getByText('Base border', { exact: true }).waitFor();
  const products = dialog.locator('table.eval-products tbody tr');
  assert.deepEqual(await products.locator('td.mono').allInnerTexts(), ['0.225', '0.750']);
  await products.filter({ hasText: 'cup' }).click();
  await dialog.getByText('Border for cup').waitFor();
  await page.screenshot({ path: join(E2E_OUT, 'evaluation-product-borders.png') });
  const stored = await readFile(join(set, 'products.json'), 'utf8');
  await dialog.getByRole('button', { name: 'Use these borders' }).click();
  await dialog.getByText(`Wrote borders for cup, lid into ${set}, and set the blocks to 0.5. Run again: each product is judged by its own border.`).waitFor({ timeout: 20000 });
  // The set's own borders changed on disk; the next run judges each product by its own.
  assert.notEqual(await readFile(join(set, 'products.json'), 'utf8'), stored);

  // The heat-map check opens with the graph's model, dataset and products; Escape closes it first.
  await dialog.getByRole('button', { name: '◐ Heatmaps against masks…' }).click();
  const check = page.getByRole('dialog', { name: 'Heatmaps against masks' });
  assert.equal(await check.getByRole('textbox', { name: 'Model' }).inputValue(), set);
  assert.equal(await check.getByRole('textbox', { name: 'Dataset' }).inputValue(), join(work, 'parts'));
  assert.equal(await check.getByRole('textbox', { name: 'Products' }).inputValue(), 'cup');
  await page.keyboard.press('Escape');
  await check.waitFor({ state: 'detached' });
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});
