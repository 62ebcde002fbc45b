// The evaluation results views against the real back end: result folders written the way the
// evaluation blocks write them, read through evaluation_read / detection_results_read and
// their pictures through evaluation_image. ZORQ_STUDIO_TESTHOST names the program; it is
// stopped by its pid.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, studioHost, endStudio, startStudio, openEditor, loadGraph, solidPngFile, workFolder } from './support.mjs';

const { program, unavailable } = studioHost();

let work;
let child;
let browser;
let page;

const pngBytes = (rgb) => solidPngFile(32, 24, rgb);

async function writeResults(folder) {
  await mkdir(join(folder, 'pictures'), { recursive: true });
  const rows = [
    { part: 'ok_1.png', score: 0.2, truth: 'good' },
    { part: 'ok_2.png', score: 0.4, truth: 'good' },
    { part: 'dent_3.png', score: 0.8, truth: 'bad' },
    { part: 'dent_4.png', score: 0.45, truth: 'bad' },
  ].map((r, i) => ({
    part: r.part,
    source: 'folder',
    frame: i,
    truth: r.truth,
    a: { score: r.score },
    picture: `pictures/${String(i).padStart(5, '0')}.jpg`,
  }));
  for (let i = 0; i < rows.length; i++) await writeFile(join(folder, rows[i].picture), pngBytes([40 * i, 100, 200]));
  const results = { format: 'zorq-evaluation', created: '2026-01-02T03:04:05Z', running: false, border: 0.5, a_name: 'ad', truth_from: 'truth.csv', rows };
  await writeFile(join(folder, 'results.json'), JSON.stringify(results));
}

async function writeDetections(folder) {
  await mkdir(join(folder, 'pictures'), { recursive: true });
  await writeFile(join(folder, 'pictures', '00000.jpg'), pngBytes([200, 200, 40]));
  const at = (c) => ({ confidence: c, precision: 0.5 + c / 2, recall: 1 - c / 2, f1: 0.7 });
  const rect = { x1: 0.1, y1: 0.1, x2: 0.5, y2: 0.5 };
  const report = {
    format: 'zorq-detection-evaluation', created: '2026-01-02T03:04:05Z', running: false, truth_from: 'YOLO labels in set', iou: 0.5, confidence: 0.25,
    pictures: 2, unlabelled: 1, map50: 0.75, map: 0.5,
    classes: [{ class: 'dent', labelled: 3, predicted: 2, ap50: 0.75, ap: 0.5, precision: 1, recall: 0.6667, curve: [[0.3333, 1, 0.9]] }],
    overall: at(0.25), f1_curve: [0.05, 0.25, 0.5].map(at), best: at(0.5),
    sizes: { small: [0, 0], medium: [2, 3], large: [0, 0] }, lowest_score: 0.3,
    images: [
      { name: 'a.png', labelled: 2, found: 1, mistakes: { missed: 1, phantom: 0, wrong_class: 0, misplaced: 0 }, picture: 'pictures/00000.jpg',
        boxes: [{ class: 'dent', rect }], predictions: [{ class: 'dent', score: 0.9, rect }] },
      { name: 'b.png', labelled: 1, found: 1, mistakes: { missed: 0, phantom: 0, wrong_class: 0, misplaced: 0 }, boxes: [], predictions: [] },
    ],
  };
  await writeFile(join(folder, 'detections.json'), JSON.stringify(report));
}

/** A detector that found nothing in two labelled pictures, as the block reports it. */
async function writeNothingFound(folder) {
  await mkdir(folder, { recursive: true });
  // With no box kept, the curve's precision is 1 and its recall 0 at every confidence.
  const at = (c) => ({ confidence: c, precision: 1, recall: 0, f1: 0 });
  const rect = { x1: 0.1, y1: 0.1, x2: 0.5, y2: 0.5 };
  const curve = Array.from({ length: 99 }, (_, i) => at((i + 1) / 100));
  const report = {
    format: 'zorq-detection-evaluation', created: '2026-01-02T03:04:05Z', running: false, truth_from: 'YOLO labels in set', iou: 0.5, confidence: 0.25,
    pictures: 2, unlabelled: 0, map50: 0, map: 0,
    classes: [{ class: 'dent', labelled: 2, predicted: 0, ap50: 0, ap: 0, precision: null, recall: 0, curve: [] }],
    overall: at(0.25), f1_curve: curve, best: at(0.99),
    sizes: { small: [0, 0], medium: [0, 2], large: [0, 0] }, lowest_score: null,
    images: ['a.png', 'b.png'].map((name) => ({
      name, labelled: 1, found: 0, mistakes: { missed: 1, phantom: 0, wrong_class: 0, misplaced: 0 }, boxes: [{ class: 'dent', rect }], predictions: [],
    })),
  };
  await writeFile(join(folder, 'detections.json'), JSON.stringify(report));
}

before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-evaluation-e2e-');
  await writeResults(join(work, 'eval'));
  await writeDetections(join(work, 'det'));
  await writeNothingFound(join(work, 'none'));
  child = startStudio(program, join(work, 'data'));
  ({ browser, page } = await openEditor(child));
  await page.waitForSelector('.react-flow__node[data-id="det"]');
  const doc = {
    version: 1,
    nodes: [
      { id: 'ev', kind: 'logic.evaluate', params: { folder: join(work, 'eval') }, ui: { x: 0, y: 0 } },
      { id: 'de', kind: 'logic.evaluate_detections', params: { folder: join(work, 'det') }, ui: { x: 300, y: 0 } },
      { id: 'dn', kind: 'logic.evaluate_detections', params: { folder: join(work, 'none') }, ui: { x: 600, y: 0 } },
    ],
    edges: [],
  };
  await loadGraph(page, doc);
});

after(() => endStudio(browser, child, work));

test('shows evaluation results, moves the border and opens a picture', { skip: unavailable }, async () => {
  await page.locator('.react-flow__node[data-id="ev"] .block-header').click();
  await page.getByRole('button', { name: '▤ Results' }).click();
  const dialog = page.getByRole('dialog', { name: 'Results · ev' });
  await dialog.getByText('4 parts · truth: truth.csv').waitFor({ timeout: 20000 });
  const tile = (label) => dialog.locator('.eval-tile', { hasText: label }).locator('b');
  assert.equal(await tile('Missed defects').innerText(), '1');
  assert.equal(await tile('Separation (AUROC)').innerText(), '1.000');
  // The best border lies between ok_2 (0.4) and dent_4 (0.45): every part right.
  await dialog.getByRole('button', { name: /^Best: / }).click();
  assert.equal(await tile('Missed defects').innerText(), '0');
  assert.equal(await tile('Right').innerText(), '100.0%');
  await dialog.getByRole('button', { name: 'Use this border' }).click();
  await dialog.getByText(/^Set 0\.425 on ev\. Run again to judge by it\.$/).waitFor();
  await dialog.locator('.eval-parts tbody tr', { hasText: 'dent_3.png' }).click();
  const picture = dialog.locator('.eval-picture');
  await picture.locator('img').waitFor({ timeout: 10000 });
  assert.match(await picture.locator('img').getAttribute('src'), /^data:image\/jpeg;base64,/);
  await picture.getByText('dent_3.png · truth bad · score 0.800 → fail').waitFor();
  await page.screenshot({ path: join(E2E_OUT, 'evaluation-results.png') });
  await page.keyboard.press('Escape');
  await picture.waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});

test('shows detection results with the picture of a mistake', { skip: unavailable }, async () => {
  await page.locator('.react-flow__node[data-id="de"] .block-header').click();
  await page.getByRole('button', { name: '▤ Results' }).click();
  const dialog = page.getByRole('dialog', { name: 'Detection results · de' });
  await dialog.getByText('2 pictures with labels (1 without labels left out) · labels: YOLO labels in set · IoU 0.5').waitFor({ timeout: 20000 });
  await dialog.getByText(/The detector sent no boxes below 0\.30/).waitFor();
  assert.equal(await dialog.locator('.eval-tile', { hasText: 'mAP50-95' }).locator('b').innerText(), '50.0%');
  const card = dialog.locator('.det-card');
  assert.equal(await card.count(), 1);
  await card.locator('img').waitFor({ timeout: 10000 });
  await card.getByText('1 missed').waitFor();
  await page.screenshot({ path: join(E2E_OUT, 'detection-results.png') });
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('detection results where nothing was found claim no precision and no best confidence', { skip: unavailable }, async () => {
  await page.getByRole('button', { name: 'Fit View' }).click();
  await page.locator('.react-flow__node[data-id="dn"] .block-header').click();
  await page.getByRole('button', { name: '▤ Results' }).click();
  const dialog = page.getByRole('dialog', { name: 'Detection results · dn' });
  await dialog.getByText(/^2 pictures with labels/).waitFor({ timeout: 20000 });
  const tile = (label) => dialog.locator('.eval-tile', { hasText: label }).locator('b');
  assert.equal(await tile('Precision at 0.25').innerText(), '–');
  assert.equal(await tile('F1').innerText(), '0.0%');
  assert.equal(await dialog.getByRole('button', { name: /^Best F1/ }).count(), 0);
  assert.match(await dialog.getByText(/^at 0\.25: F1/).innerText(), /precision – · recall 0\.0%/);
  // The class table ends before the next heading starts.
  const table = await dialog.locator('.det-classes').boundingBox();
  const next = await dialog.getByRole('heading', { name: 'Pictures with mistakes' }).boundingBox();
  assert.ok(next.y - (table.y + table.height) >= 8, `the heading starts ${next.y - (table.y + table.height)} px below the table`);
  await page.screenshot({ path: join(E2E_OUT, 'detection-results-none.png') });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});
