// Anomaly training from the editor against the real back end: a folder of generated good
// pictures is trained from an Anomaly Detection block, the model is put into the block and a run
// scores new parts; a larger training is stopped midway. ZORQ_STUDIO_TESTHOST names the program;
// it is stopped by its pid.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { cp, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, assertApart, blockBoxesOn, greyPng, loadGraph, openEditor, startStudio, studioHost, endStudio, installBuiltinBackbone, withoutUv, solidPngFile, openFolderTraining, workFolder } from './support.mjs';

const { program, unavailable } = studioHost();

let work;
let child;
let browser;
let page;
/** The folder of the project the page has open, once the first test saved it. */
let projectFolder;


const inSpot = (w, h, x, y) => x > w * 0.4 && x < w * 0.6 && y > h * 0.4 && y < h * 0.6;

/** A grey part with fine stripes (a machined surface); `spot` paints a dark square defect. */
const part = (w, h, seed, spot = false) =>
  greyPng(w, h, (x, y) => (spot && inSpot(w, h, x, y) ? 20 : 140 + ((x + seed) % 8 < 4 ? 20 : -20) + ((x * 7 + y * 13 + seed * 31) % 9)));

const node = (id) => page.locator(`.react-flow__node[data-id="${id}"]`);

const loadDocument = (doc) => loadGraph(page, doc);

before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-training-e2e-');
  await mkdir(join(work, 'goods', 'good'), { recursive: true });
  await mkdir(join(work, 'goods', 'defects'), { recursive: true });
  for (let i = 0; i < 12; i++) await writeFile(join(work, 'goods', 'good', `g${i}.png`), part(96, 96, i));
  for (let i = 0; i < 3; i++) await writeFile(join(work, 'goods', 'defects', `d${i}.png`), part(96, 96, i, true));
  await mkdir(join(work, 'many'), { recursive: true });
  for (let i = 0; i < 300; i++) await writeFile(join(work, 'many', `m${i}.png`), part(320, 320, i));
  for (const [name, rgb] of Object.entries({ red: [210, 40, 40], green: [50, 190, 60], blue: [40, 60, 200] })) {
    await mkdir(join(work, 'colours', name), { recursive: true });
    for (let i = 0; i < 6; i++) {
      const shade = rgb.map((v) => Math.max(0, Math.min(255, v + i * 5 - 12)));
      await writeFile(join(work, 'colours', name, `${i}.png`), solidPngFile(64, 48, shade));
    }
  }
  // Pictures with a bright blob and their masks, for the built-in pixel classifier recipe.
  await mkdir(join(work, 'pairs'), { recursive: true });
  for (let i = 0; i < 6; i++) {
    const blob = (x, y) => (x - 20 - i * 3) ** 2 + (y - 24) ** 2 < 100;
    await writeFile(join(work, 'pairs', `image${i}.png`), greyPng(64, 48, (x, y) => (blob(x, y) ? 220 : 40 + ((x * 5 + y * 3 + i) % 20))));
    await writeFile(join(work, 'pairs', `mask${i}.png`), greyPng(64, 48, (x, y) => (blob(x, y) ? 255 : 0)));
  }
  await mkdir(join(work, 'line'), { recursive: true });
  await writeFile(join(work, 'line', 'a_good.png'), part(96, 96, 5));
  await writeFile(join(work, 'line', 'b_bad.png'), part(96, 96, 5, true));
  await installBuiltinBackbone(program, join(work, 'data'));
  child = startStudio(program, join(work, 'data'), withoutUv());
  ({ browser, page } = await openEditor(child));
});

after(() => endStudio(browser, child, work));

/** Loads a folder of two parts feeding an Anomaly Detection block and opens its folder training. */
async function trainOnLine() {
  await loadDocument({
    version: 1,
    nodes: [
      { id: 'pics', kind: 'source.folder', params: { folder: join(work, 'line'), loop: false }, ui: { x: 0, y: 0 } },
      { id: 'anom', kind: 'ai.anomaly', params: { device: 'cpu' }, ui: { x: 300, y: 0 } },
    ],
    edges: [{ from: { node: 'pics', port: 'frames' }, to: { node: 'anom', port: 'frames' } }],
  });
  await node('anom').waitFor();
  return openFolderTraining(page, 'anom');
}

test('trains an anomaly model from a folder and scores parts with it in a graph', { skip: unavailable }, async () => {
  const dialog = await trainOnLine();
  const field = dialog.getByRole('textbox', { name: 'Folder with the pictures' });
  await field.fill(join(work, 'goods'));
  assert.ok(await field.evaluate((el) => el.scrollWidth <= el.clientWidth), 'the folder field cuts the path');
  await field.press('Enter');
  // good/ and defects/ read as a labelled dataset of one product; by hand, the defect folder
  // starts unticked and marked, the good one ticked, and one model is proposed.
  await dialog.getByText('Looks like').waitFor({ timeout: 20000 });
  await dialog.getByText('One model', { exact: true }).waitFor();
  assert.equal(await dialog.getByRole('checkbox', { name: 'the dataset' }).isChecked(), true);
  await dialog.getByRole('button', { name: 'Choose folders by hand instead' }).click();
  await dialog.getByText('defects?').waitFor();
  assert.equal(await dialog.getByRole('checkbox', { name: 'defects' }).isChecked(), false);
  assert.equal(await dialog.getByRole('checkbox', { name: 'good' }).isChecked(), true);
  await dialog.getByText('One model from 12 pictures').waitFor();
  // Kept as proposed: an untitled project trains into the projects folder of the data folder.
  assert.equal(await dialog.getByRole('textbox', { name: 'Save in' }).inputValue(), 'models/goods-anomaly');
  await dialog.getByRole('button', { name: 'Train', exact: true }).click();
  await dialog.getByText('Done.').waitFor({ timeout: 240000 });
  await dialog.getByText('One model.').waitFor();
  const report = await dialog.locator('.folder-train-report').innerText();
  assert.match(report, /Learned from \d+ good pictures;\s+the held-back check pictures scored up to \d\.\d\d \(fails from 0\.5\)/);
  // Twelve pictures are a small set: the same warning as training from a dataset.
  assert.match(report, /With fewer than 100 pictures the threshold is a rough estimate/);
  await page.screenshot({ path: join(E2E_OUT, 'folder-training.png') });
  await dialog.getByRole('button', { name: 'Use in this block' }).click();
  await dialog.waitFor({ state: 'detached' });
  const model = page.locator('label.field').filter({ has: page.getByText('Model', { exact: true }) }).locator('input');
  assert.equal(await model.inputValue(), 'models/goods-anomaly');

  // Saved outside the data folder, the model goes with the project under the name the block shows, and runs.
  const file = join(work, 'x', 'p.zorq');
  await mkdir(join(work, 'x'));
  const answer = (d) => d.accept(file);
  page.on('dialog', answer);
  try {
    await page.keyboard.press('Control+s');
    await page.waitForFunction(() => document.title === 'p.zorq — ZORQ Studio', null, { timeout: 10000 });
  } finally {
    page.off('dialog', answer);
  }
  const saved = JSON.parse(await readFile(file, 'utf8'));
  assert.equal(saved.nodes.find((n) => n.id === 'anom').params.model, 'models/goods-anomaly');
  assert.equal(await model.inputValue(), 'models/goods-anomaly');
  assert.ok(existsSync(join(work, 'x', 'models', 'goods-anomaly', 'model.json')), 'the model is beside the project');
  assert.ok(!existsSync(join(work, 'data', 'projects', 'models', 'goods-anomaly')), 'the model left the untitled folder');
  assert.equal(await page.title(), 'p.zorq — ZORQ Studio', 'nothing left unsaved');
  projectFolder = join(work, 'x');

  await page.getByRole('button', { name: '▶ Run', exact: true }).click();
  await page.getByRole('button', { name: '▶ Run', exact: true }).waitFor({ timeout: 120000 });
  // Both parts went through the block, and it reported a score for them.
  await node('anom').getByText(/^2$/).waitFor({ timeout: 20000 });
  const badge = node('anom').locator('.port-value-badge');
  if ((await badge.count()) > 0) {
    await badge.first().click();
    await page.getByText(/score/).first().waitFor({ timeout: 10000 });
  }
  assertApart(await blockBoxesOn(page), 'once the run ended');
  await page.screenshot({ path: join(E2E_OUT, 'anomaly-scored.png') });

  // The project folder copied elsewhere and opened there finds its own copy of the model.
  const moved = join(work, 'elsewhere', 'p.zorq');
  await cp(join(work, 'x'), join(work, 'elsewhere'), { recursive: true });
  const open = (d) => d.accept(d.type() === 'prompt' ? moved : undefined);
  page.on('dialog', open);
  try {
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await page.waitForFunction(() => document.title === 'p.zorq — ZORQ Studio', null, { timeout: 10000 });
    await node('anom').waitFor();
  } finally {
    page.off('dialog', open);
  }
  projectFolder = join(work, 'elsewhere');
  await node('anom').click();
  assert.equal(await model.inputValue(), 'models/goods-anomaly');
  await page.getByRole('button', { name: '▶ Run', exact: true }).click();
  await page.getByRole('button', { name: '▶ Run', exact: true }).waitFor({ timeout: 120000 });
  await node('anom').getByText(/^2$/).waitFor({ timeout: 20000 });
  assert.equal(await page.locator('.status.err').count(), 0, 'the reopened project ran without an error');
  assertApart(await blockBoxesOn(page), 'in the reopened project once it ran');
});

test('combines models trained one by one into a new product set and runs it', { skip: unavailable }, async () => {
  const dialog = await trainOnLine();
  const field = dialog.getByRole('textbox', { name: 'Folder with the pictures' });
  for (const colour of ['red', 'blue']) {
    await field.fill(join(work, 'colours', colour));
    await field.press('Enter');
    await dialog.getByText('One model from 6 pictures').waitFor({ timeout: 20000 });
    await dialog.getByRole('textbox', { name: 'Save in' }).fill(`models/${colour}-anomaly`);
    await dialog.getByRole('button', { name: /^Train( again)?$/ }).click();
    await dialog.getByText('Done.').waitFor({ timeout: 240000 });
  }
  await dialog.getByText('Or combine models you already trained into a product set').click();
  const names = dialog.getByRole('textbox', { name: 'Product name' });
  const folders = dialog.getByRole('textbox', { name: 'Model folder' });
  for (const [i, colour] of ['red', 'blue'].entries()) {
    await names.nth(i).fill(colour);
    await folders.nth(i).fill(`models/${colour}-anomaly`);
  }
  // The set folder stays as proposed: a new folder beside the models.
  assert.equal(await dialog.getByRole('textbox', { name: 'Save the set in' }).inputValue(), 'models/my-products');
  await dialog.getByRole('button', { name: 'Combine and use in this block' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 20000 });
  const model = page.locator('label.field').filter({ has: page.getByText('Model', { exact: true }) }).locator('input');
  assert.equal(await model.inputValue(), 'models/my-products');

  await page.getByRole('button', { name: '▶ Run', exact: true }).click();
  await page.getByRole('button', { name: '▶ Run', exact: true }).waitFor({ timeout: 120000 });
  await node('anom').getByText(/^2$/).waitFor({ timeout: 20000 });
  assert.equal(await page.locator('.status.err').count(), 0, 'the run ended without an error');
  await page.screenshot({ path: join(E2E_OUT, 'product-set-combined.png') });
});

test('a training stopped midway ends with the stopped text and can be started again', { skip: unavailable }, async () => {
  const dialog = await openFolderTraining(page, 'anom');
  const field = dialog.getByRole('textbox', { name: 'Folder with the pictures' });
  await field.fill(join(work, 'many'));
  await field.press('Enter');
  await dialog.getByText('One model from 300 pictures').waitFor({ timeout: 20000 });
  await dialog.getByRole('textbox', { name: 'Save in' }).fill(join(work, 'stopped-model'));
  await dialog.getByRole('button', { name: 'Train', exact: true }).click();
  await dialog.locator('.train-progress').waitFor();
  await dialog.getByText(/Reading pictures: \d+ of \d+/).waitFor({ timeout: 120000 });
  // While it trains the dialog cannot be closed or changed.
  assert.equal(await dialog.getByRole('button', { name: 'Close' }).isDisabled(), true);
  assert.equal(await field.isDisabled(), true);
  await dialog.getByRole('button', { name: 'Stop' }).click();
  await dialog.locator('.error-text', { hasText: /stopped/ }).waitFor({ timeout: 60000 });
  assert.equal(await dialog.locator('.train-progress').count(), 0);
  assert.equal(await dialog.getByRole('button', { name: 'Train', exact: true }).isEnabled(), true);
  assert.equal(await dialog.getByText('Done.').count(), 0);
  await page.screenshot({ path: join(E2E_OUT, 'training-stopped.png') });
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('trains a quick (nearest-neighbour) classifier and shows how well it checks', { skip: unavailable }, async () => {
  await loadDocument({ version: 1, nodes: [{ id: 'cls', kind: 'ai.classify', params: { device: 'cpu' }, ui: { x: 0, y: 0 } }], edges: [] });
  await node('cls').locator('.block-header').click();
  await page.getByRole('button', { name: '⚙ Train a classifier…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Train a classifier' });
  const field = dialog.getByRole('textbox', { name: 'Folder with a subfolder per class' });
  await field.fill(join(work, 'colours'));
  // Leaving the field looks at the folder (and so would leaving it again later).
  await field.press('Tab');
  await dialog.getByText('3 classes', { exact: true }).waitFor({ timeout: 20000 });
  for (const c of ['red', 'green', 'blue']) assert.equal(await dialog.getByRole('checkbox', { name: c }).isChecked(), true);
  const save = dialog.getByRole('textbox', { name: 'Save in' });
  assert.equal(await save.inputValue(), 'models/colours-classifier');
  // Two ticked classes at least; the problem names it and blocks training.
  await dialog.getByRole('checkbox', { name: 'green' }).uncheck();
  await dialog.getByRole('checkbox', { name: 'blue' }).uncheck();
  await dialog.getByText('Tick at least two classes.').waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Train', exact: true }).isDisabled(), true);
  await dialog.getByRole('checkbox', { name: 'green' }).check();
  await dialog.getByRole('checkbox', { name: 'blue' }).check();
  await save.fill(join(work, 'colour-model'));
  await dialog.getByRole('button', { name: 'Train', exact: true }).click();
  await dialog.getByText('Done.').waitFor({ timeout: 240000 });
  assert.match(await dialog.locator('.train-result').innerText(), /3 classes from \d+ pictures · compared on \w+/);
  await dialog.getByText(/\d+\.\d% right/).waitFor();
  const matrix = dialog.getByRole('table', { name: 'Confusion matrix' });
  assert.equal(await matrix.locator('tbody tr').count(), 3);
  await page.screenshot({ path: join(E2E_OUT, 'classifier-training.png') });
  await dialog.getByRole('button', { name: 'Use in this block' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('trains a CNN classifier with the built-in recipe on the processor', { skip: unavailable }, async () => {
  await loadDocument({ version: 1, nodes: [{ id: 'cls', kind: 'ai.classify', params: { device: 'cpu' }, ui: { x: 0, y: 0 } }], edges: [] });
  await node('cls').locator('.block-header').click();
  await page.getByRole('button', { name: '⚙ Train a classifier…', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Train a classifier' });
  const field = dialog.getByRole('textbox', { name: 'Folder with a subfolder per class' });
  await field.fill(join(work, 'colours'));
  await field.press('Tab');
  await dialog.getByText('3 classes', { exact: true }).waitFor({ timeout: 20000 });
  await dialog.getByRole('radio', { name: /Fine-tuned CNN/ }).check();
  await dialog.getByRole('spinbutton', { name: 'Epochs' }).fill('2');
  await dialog.getByRole('combobox', { name: 'Picture size' }).selectOption('160');
  await dialog.getByRole('textbox', { name: 'Save in' }).fill(join(work, 'cnn-model'));
  await dialog.getByRole('button', { name: 'Train', exact: true }).click();
  // The first run makes the training environment from the system's packages, then trains.
  await dialog.getByText('Done.').waitFor({ timeout: 240000 });
  const made = await readFile(join(work, 'data', 'training', 'env', 'pyvenv.cfg'), 'utf8');
  assert.match(made, /^include-system-site-packages = true$/m);
  assert.match(await dialog.locator('.train-result').innerText(), /mobilenet_v2 fine-tuned for 2 epochs/);
  const model = JSON.parse(await readFile(join(work, 'cnn-model', 'model.json'), 'utf8'));
  assert.equal(model.kind, 'network');
  assert.deepEqual(model.class_names, ['blue', 'green', 'red']);
  await page.screenshot({ path: join(E2E_OUT, 'cnn-classifier-training.png') });
  await dialog.getByRole('button', { name: 'Use in this block' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('runs the built-in pixel classifier recipe with live curves, then compares two settings', { skip: unavailable }, async () => {
  const runs = join(work, 'runs');
  await page.evaluate(
    ([folder, out]) => localStorage.setItem('zorq.recipe.pixel-forest', JSON.stringify({ params: { folder, validation: 2, trees: 4, samples: 200 }, out })),
    [join(work, 'pairs'), join(runs, 'single')],
  );
  await page.getByRole('button', { name: '⚗ Train' }).click();
  const dialog = page.getByRole('dialog', { name: 'Train with a recipe' });
  await dialog.getByRole('button', { name: /^Pixel classifier/ }).click({ timeout: 20000 });
  await dialog.getByRole('heading', { name: 'Pixel classifier' }).waitFor({ timeout: 20000 });
  assert.equal(await dialog.getByRole('textbox', { name: 'Save the result in' }).inputValue(), join(runs, 'single'));
  await dialog.getByRole('button', { name: 'Run', exact: true }).click();
  await dialog.getByText('Done.').waitFor({ timeout: 240000 });
  // The held-back score was drawn as a curve with its axis and caption.
  const figure = dialog.getByRole('img', { name: 'Held-back F1 by step' });
  await figure.waitFor();
  assert.match(await dialog.locator('figure.curve figcaption').first().innerText(), /^Held-back F1 last [\d.]+% · best [\d.]+% at step \d+$/);
  assert.ok((await dialog.locator('figure.curve polyline, figure.curve circle').count()) >= 1);
  assert.match(await dialog.locator('.train-result').first().innerText(), /F1/);
  await dialog.getByRole('button', { name: /Add .* to the graph/ }).waitFor();
  await page.screenshot({ path: join(E2E_OUT, 'recipe-run.png') });

  await dialog.getByRole('checkbox', { name: /Compare several values/ }).check();
  await dialog.getByRole('combobox', { name: 'Setting to compare', exact: true }).selectOption({ label: 'Trees' });
  await dialog.getByRole('textbox', { name: 'Values of Trees' }).fill('2, 4');
  await dialog.getByText('2 trainings, one after another.').waitFor();
  await dialog.getByRole('textbox', { name: 'Save the result in' }).fill(join(runs, 'compare'));
  await dialog.getByRole('button', { name: 'Run 2 trainings' }).click();
  await dialog.getByText('Comparison: 2 of 2 trainings').waitFor({ timeout: 240000 });
  const table = dialog.locator('table.comparison-table');
  assert.deepEqual(await table.locator('tbody th').allInnerTexts(), ['2', '4']);
  await dialog.getByRole('img', { name: 'Score per setting' }).waitFor();
  await dialog.getByText(/comparison\.csv$/).waitFor({ timeout: 20000 });
  const csv = await readFile(join(runs, 'compare', 'comparison.csv'), 'utf8');
  assert.match(csv, /^trees,seed,/);
  assert.equal(csv.trim().split('\n').length, 3);
  await page.screenshot({ path: join(E2E_OUT, 'recipe-comparison.png') });
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('a model trained into the folder the block already names clears its missing-model notice', { skip: unavailable }, async () => {
  // A block of its own: the earlier runs' lines of 'anom' would cover its notice.
  await loadDocument({
    version: 1,
    nodes: [{ id: 'fresh', kind: 'ai.anomaly', params: { device: 'cpu', model: 'models/red-again' }, ui: { x: 300, y: 0 } }],
    edges: [],
  });
  await node('fresh').getByText(/No model yet/).waitFor({ timeout: 10000 });
  const dialog = await openFolderTraining(page, 'fresh');
  const field = dialog.getByRole('textbox', { name: 'Folder with the pictures' });
  await field.fill(join(work, 'colours', 'red'));
  await field.press('Enter');
  await dialog.getByText('One model from 6 pictures').waitFor({ timeout: 20000 });
  await dialog.getByRole('textbox', { name: 'Save in' }).fill('models/red-again');
  await dialog.getByRole('button', { name: 'Train', exact: true }).click();
  await dialog.getByText('Done.').waitFor({ timeout: 240000 });
  await dialog.getByRole('button', { name: 'Use in this block' }).click();
  await dialog.waitFor({ state: 'detached' });
  // The block's text did not change, but the folder it names now holds a model.
  await node('fresh').getByText(/No model yet/).waitFor({ state: 'detached', timeout: 10000 });
});

test('a Train Model block whose recipe is an unconfirmed project script offers to confirm it', { skip: unavailable }, async () => {
  // Project recipes live beside the project the first test saved and reopened.
  const projectDir = (await page.title()).startsWith('p.zorq') ? projectFolder : join(work, 'data', 'projects');
  const dir = join(projectDir, 'recipes', 'count');
  await mkdir(dir, { recursive: true });
  await writeFile(join(dir, 'recipe.json'), JSON.stringify({ name: 'Count', inputs: { images: { label: 'pictures', required: true } } }));
  await writeFile(join(dir, 'train.py'), 'print(\'{"event": "done", "summary": 1}\')\n');
  await loadDocument({ version: 1, nodes: [{ id: 'train', kind: 'ai.train', params: { recipe: 'count' }, ui: { x: 0, y: 0 } }], edges: [] });
  await node('train').locator('.block-header').click();
  const notice = page.getByRole('group', { name: 'Confirm the recipe script' });
  await notice.getByText(join(dir, 'train.py')).waitFor({ timeout: 10000 });
  await page.screenshot({ path: join(E2E_OUT, 'recipe-script-confirmation.png') });
  await notice.getByRole('button', { name: 'Confirm and allow this script to run' }).click();
  await notice.waitFor({ state: 'detached', timeout: 10000 });
  // The confirmation went to the store that the commands and the graph's blocks read.
  const store = JSON.parse(await readFile(join(work, 'data', 'recipe-scripts.json'), 'utf8'));
  assert.deepEqual(
    store.scripts.map((s) => s.folder),
    [dir],
  );
  assert.match(store.scripts[0].folder_sha256, /^[0-9a-f]{64}$/);
});

test('a Train Model block given a recipe that takes no pictures from the graph says so at once', { skip: unavailable }, async () => {
  await loadDocument({
    version: 1,
    nodes: [
      { id: 'pics', kind: 'source.folder', params: { folder: join(work, 'colours', 'red'), loop: false }, ui: { x: 0, y: 0 } },
      { id: 'train', kind: 'ai.train', params: { recipe: 'image-classifier', settings: JSON.stringify({ folder: join(work, 'colours') }) }, ui: { x: 300, y: 0 } },
    ],
    edges: [{ from: { node: 'pics', port: 'frames' }, to: { node: 'train', port: 'images' } }],
  });
  await node('train').waitFor();
  await page.getByRole('button', { name: '▶ Run', exact: true }).click();
  const failure = page.locator('.status.err');
  await failure.waitFor({ timeout: 60000 });
  assert.equal(await failure.innerText(), '✕ train: Image classifier (CNN) takes no pictures from a graph; train it with ⚗ Train instead');
  assert.equal(existsSync(join(work, 'data', 'projects', 'models', 'trained-model')), false);
});
