// The editor in a plain browser against the real studio started without a window: every file and
// folder choice takes a typed path, the label editor fits any picture in the window, and a dialog
// opened from a dialog comes above it. ZORQ_STUDIO_TESTHOST names the program; it is stopped by its pid.
import assert from 'node:assert/strict';
import { copyFile, mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, endStudio, loadGraph, openEditor, rgbPng, startStudio, studioHost, openDatasetBrowser, writeDatasetFolder, workFolder } from './support.mjs';

const { program, unavailable } = studioHost();

let work;
let child;
let browser;
let page;
const consoleTexts = [];

const node = (id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const png = (w, h, rgb) => rgbPng(w, h, (x, y) => rgb.map((v) => (v + x + y) % 256));

/** A dataset folder with one picture per size, oldest first, as Collect Dataset writes it. */
function writeDataset(dir, sizes) {
  const pictures = sizes.map(([id, width, height]) => ({ id, file: png(width, height, [40, 120, 200]), width, height }));
  return writeDatasetFolder(dir, ['scratch'], pictures);
}

before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-browser-e2e-');
  await copyFile(new URL('../../tests/data/infer/classifier_logits.onnx', import.meta.url), join(work, 'parts.onnx'));
  await mkdir(join(work, 'photos'), { recursive: true });
  for (const name of ['p1.png', 'p2.png']) await writeFile(join(work, 'photos', name), png(96, 64, [200, 80, 40]));
  for (const cls of ['good', 'bad']) {
    await mkdir(join(work, 'classes', cls), { recursive: true });
    for (let i = 0; i < 3; i++) await writeFile(join(work, 'classes', cls, `${i}.png`), png(32, 32, cls === 'good' ? [30, 200, 30] : [200, 30, 30]));
  }
  await writeDataset(join(work, 'set'), [
    ['wide', 1200, 300],
    ['square', 160, 160],
  ]);
  child = startStudio(program, join(work, 'data'));
  ({ browser, page } = await openEditor(child));
  page.on('console', (m) => consoleTexts.push(m.text()));
  await page.waitForFunction(() => !document.querySelector('button.run')?.hasAttribute('disabled'));
});

after(() => endStudio(browser, child, work));

/** Each test starts on a freshly loaded page, whatever the one before left open. */
async function freshPage() {
  await page.reload();
  await page.locator('.react-flow__node').first().waitFor();
}

const noRawCommandText = async () => {
  assert.equal(await page.getByText(/Command \w+ not found/).count(), 0, 'a raw dispatcher answer is on the page');
  assert.deepEqual(consoleTexts.filter((t) => /Command \w+ not found/.test(t)), []);
};

test('the ONNX import reads a typed file, and Escape closes the Models dialog', { skip: unavailable }, async () => {
  await freshPage();
  await page.getByRole('button', { name: '⬇ Models' }).click();
  const models = page.getByRole('dialog', { name: 'Models' });
  await models.getByRole('button', { name: '+ Import ONNX file…' }).click();
  const field = models.getByLabel('ONNX file');
  // Read once the typing pauses, without Enter, with the back end's checks.
  await field.fill(join(work, 'missing.onnx'));
  await models.locator('.error-text', { hasText: 'missing.onnx' }).waitFor();
  await field.fill(join(work, 'parts.onnx'));
  await models.getByText('in: input ?×3×8×8 · out: logits ?×3').waitFor();
  await models.getByRole('button', { name: 'Import', exact: true }).waitFor();
  await noRawCommandText();
  await page.keyboard.press('Escape');
  await models.getByRole('button', { name: '+ Import ONNX file…' }).waitFor();
  await page.keyboard.press('Escape');
  await models.waitFor({ state: 'detached' });
});

test('a new dataset takes pictures from a typed folder, and the file list takes typed names', { skip: unavailable }, async () => {
  await freshPage();
  const fresh = join(work, 'new-set');
  await loadGraph(page, {
    version: 1,
    nodes: [
      { id: 'collect', kind: 'out.dataset', params: { folder: fresh }, ui: { x: 0, y: 0 } },
      { id: 'pics', kind: 'source.folder', params: { folder: join(work, 'photos') }, ui: { x: 0, y: 200 } },
    ],
    edges: [],
  });
  const dialog = await openDatasetBrowser(page, 'collect');
  await dialog.getByText(/doesn't exist yet/).waitFor();
  assert.equal(await dialog.getByText('Loading…').count(), 0, 'a failed open still says Loading…');
  await dialog.getByRole('button', { name: '⤓ Add pictures…' }).click();
  await dialog.getByLabel('Folder with the pictures').fill(join(work, 'photos'));
  await dialog.getByRole('button', { name: 'Import', exact: true }).click();
  await dialog.getByText(/^Added 2 pictures/).waitFor();
  await dialog.getByText('2 pictures', { exact: true }).waitFor();
  assert.equal(await dialog.locator('.dataset-tile').count(), 2);
  await noRawCommandText();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  // Image Folder's single pictures: typed, one per line, and the help names no dialog.
  await node('pics').locator('.block-header').click();
  const names = page.getByRole('textbox', { name: 'Only these images' });
  await names.fill('p2.png\np1.png');
  await page.getByText('2 images picked').waitFor();
  assert.equal(await page.getByText(/in the dialog/).count(), 0);
});

test('the label editor shows the whole picture and its footer at any aspect', { skip: unavailable }, async () => {
  await freshPage();
  await loadGraph(page, { version: 1, nodes: [{ id: 'collect', kind: 'out.dataset', params: { folder: join(work, 'set') }, ui: { x: 0, y: 0 } }], edges: [] });
  const dialog = await openDatasetBrowser(page, 'collect');
  await dialog.getByText('2 pictures', { exact: true }).waitFor();
  const viewport = page.viewportSize();
  for (const id of ['square', 'wide']) {
    await dialog.locator(`.dataset-tile[data-id="${id}"]`).click();
    await dialog.locator('.dataset-stage img').waitFor();
    const box = await dialog.boundingBox();
    const stage = await dialog.locator('.dataset-stage').boundingBox();
    const footer = await dialog.locator('.shape-footer').boundingBox();
    const inside = (b) => b.x >= box.x - 1 && b.y >= box.y - 1 && b.x + b.width <= box.x + box.width + 1 && b.y + b.height <= box.y + box.height + 1;
    assert.ok(box.y >= 0 && box.y + box.height <= viewport.height, `${id}: the dialog ${JSON.stringify(box)} leaves the window`);
    assert.ok(inside(stage), `${id}: the picture ${JSON.stringify(stage)} is cut off by the dialog ${JSON.stringify(box)}`);
    assert.ok(inside(footer), `${id}: the footer ${JSON.stringify(footer)} is cut off by the dialog ${JSON.stringify(box)}`);
    const [w, h] = id === 'square' ? [160, 160] : [1200, 300];
    assert.ok(Math.abs(stage.width / stage.height - w / h) < 0.02, `${id}: the stage ${JSON.stringify(stage)} is not ${w}:${h}`);
    await page.screenshot({ path: join(E2E_OUT, `label-editor-${id}.png`) });
    await dialog.getByRole('button', { name: '← All pictures' }).click();
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});

test('the picture map opened from classifier training comes above it', { skip: unavailable }, async () => {
  await freshPage();
  await loadGraph(page, { version: 1, nodes: [{ id: 'cls', kind: 'ai.classify', params: {}, ui: { x: 0, y: 0 } }], edges: [] });
  await node('cls').locator('.block-header').click();
  await page.getByRole('button', { name: '⚙ Train a classifier…' }).click();
  const training = page.getByRole('dialog', { name: 'Train a classifier' });
  // Looked at once the typing pauses, without Enter.
  await training.getByLabel('Folder with a subfolder per class').fill(join(work, 'classes'));
  await training.getByText('2 classes').waitFor();
  await training.getByRole('button', { name: '◎ Map of the pictures' }).click();
  const map = page.getByRole('dialog', { name: 'Map of the pictures' });
  await map.waitFor();
  const heading = await map.locator('h2').boundingBox();
  const topmost = await page.evaluate(
    ([x, y]) => document.elementFromPoint(x, y)?.closest('[role="dialog"]')?.getAttribute('aria-label') ?? null,
    [heading.x + heading.width / 2, heading.y + heading.height / 2],
  );
  assert.equal(topmost, 'Map of the pictures');
  await page.keyboard.press('Escape');
  await map.waitFor({ state: 'detached' });
  await training.waitFor();
});
