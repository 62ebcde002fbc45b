// The built editor in an ordinary browser: preview mode on the built-in catalogue.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { E2E_OUT, previewSession } from './support.mjs';

const out = E2E_OUT;
let page;
const session = previewSession((p) => (page = p));
const { center, drag, pageErrors } = session;

const title = () => page.title();
const nodeCount = () => page.locator('.react-flow__node').count();
const edgeCount = () => page.locator('.react-flow__edge').count();

async function waitTitle(expected) {
  await page.waitForFunction((t) => document.title === t, expected, { timeout: 10000 });
}

test('shows the starter graph with its wires, zoom controls and overview map', async () => {
  assert.equal(await title(), 'Untitled — ZORQ Studio');
  assert.equal(await nodeCount(), 3);
  assert.equal(await edgeCount(), 3);
  assert.equal(await page.locator('.react-flow__controls').count(), 1);
  assert.equal(await page.locator('.react-flow__minimap').count(), 1);
  assert.equal(await page.locator('.status').innerText(), 'Not validated');
  await page.screenshot({ path: join(out, 'preview-light.png') });
});

test('draws its text in its own faces, loaded from its own address only', async () => {
  const faces = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`);
  });
  for (const face of ['Inter 400', 'Inter 600', 'Inter 700', 'JetBrains Mono 400']) assert.ok(faces.includes(face), `${face} is not loaded: ${faces}`);
  const family = await page.locator('.block-title').first().evaluate((el) => getComputedStyle(el).fontFamily);
  assert.match(family, /^Inter\b/);
  assert.deepEqual(session.requests.filter((url) => !url.startsWith(session.url) && !/^(data|blob):/.test(url)), []);
});

test('moves a block by its header as one undoable step', async () => {
  const header = page.locator('.react-flow__node[data-id="cam"] .block-header');
  const before = await center(header);
  await drag(before, { x: before.x + 40, y: before.y + 90 });
  await waitTitle('Untitled • — ZORQ Studio');
  const moved = await center(header);
  assert.ok(moved.y - before.y > 40, `moved down (${moved.y - before.y} px)`);
  await page.mouse.click(5, 300);
  await page.keyboard.press('Control+z');
  await waitTitle('Untitled — ZORQ Studio');
  const back = await center(header);
  assert.ok(Math.abs(back.y - before.y) < 2, 'back where it was');
  await page.keyboard.press('Control+Shift+z');
  await waitTitle('Untitled • — ZORQ Studio');
  await page.keyboard.press('Control+z');
  await waitTitle('Untitled — ZORQ Studio');
});

test('accepts wires between compatible ports only', async () => {
  const camOut = page.locator('.react-flow__node[data-id="cam"] .react-flow__handle[data-handleid="frames"]');
  const previewDetections = page.locator('.react-flow__node[data-id="preview"] .react-flow__handle[data-handleid="detections"]');
  const previewFrames = page.locator('.react-flow__node[data-id="preview"] .react-flow__handle[data-handleid="frames"]');
  await drag(await center(camOut), await center(previewDetections));
  assert.equal(await edgeCount(), 3, 'a frame output does not feed a detections input');
  await drag(await center(camOut), await center(previewFrames));
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__edge').length === 4);
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__edge').length === 3);
});

test('deletes the selected block with its wires, and copies and pastes it back', async () => {
  await page.locator('.react-flow__node[data-id="preview"] .block-header').click();
  await page.keyboard.press('Control+c');
  await page.keyboard.press('Delete');
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__node').length === 2);
  assert.equal(await edgeCount(), 1);
  await page.mouse.move(700, 600);
  await page.keyboard.press('Control+v');
  await page.waitForSelector('.react-flow__node[data-id="preview"]');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => document.querySelectorAll('.react-flow__edge').length === 3);
  await waitTitle('Untitled — ZORQ Studio');
});

test('pastes a copy beside the block it was copied from, not over it', async () => {
  const header = page.locator('.react-flow__node[data-id="det"] .block-header');
  await header.click();
  await page.keyboard.press('Control+c');
  await page.mouse.move(...Object.values(await center(header)));
  await page.keyboard.press('Control+v');
  const copy = page.locator('.react-flow__node[data-id="det2"]');
  await copy.waitFor();
  const boxes = await page.$$eval('.react-flow__node', (els) => els.map((e) => [e.dataset.id, e.getBoundingClientRect().toJSON()]));
  const [, pasted] = boxes.find(([id]) => id === 'det2');
  for (const [id, b] of boxes) {
    if (id === 'det2') continue;
    const covers = pasted.left < b.right && b.left < pasted.right && pasted.top < b.bottom && b.top < pasted.bottom;
    assert.ok(!covers, `the copy lies on ${id}: ${JSON.stringify([pasted, b])}`);
  }
  await page.keyboard.press('Control+z');
  await copy.waitFor({ state: 'detached' });
  await waitTitle('Untitled — ZORQ Studio');
});

test('turns the flow top to bottom and moves the handles', async () => {
  await page.getByTitle('Flow: Top to bottom').click();
  await page.waitForSelector('.react-flow__node[data-id="det"] .react-flow__handle-top[data-handleid="frames"]');
  assert.equal(await page.locator('.block.vertical').count(), 3);
  await page.waitForTimeout(300); // let the fit-view animation settle for the picture
  await page.screenshot({ path: join(out, 'preview-vertical.png') });
  await page.getByTitle('Flow: Left to right').click();
  await waitTitle('Untitled — ZORQ Studio');
});

test('saves the document as a download in the file format', async () => {
  await page.getByTitle('Flow: Bottom to top').click();
  const saved = page.waitForEvent('download');
  await page.keyboard.press('Control+s');
  const download = await saved;
  assert.equal(download.suggestedFilename(), 'untitled.zorq');
  const text = await readFile(await download.path(), 'utf8');
  assert.ok(text.endsWith('}\n'));
  const doc = JSON.parse(text);
  assert.deepEqual(Object.keys(doc), ['version', 'layout', 'nodes', 'edges']);
  assert.deepEqual(doc.layout, { direction: 'BT' });
  assert.deepEqual(Object.keys(doc.nodes[0]), ['id', 'kind', 'params', 'ui']);
  await waitTitle('untitled.zorq — ZORQ Studio');
});

test('opens a project file with the browser picker', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'zorq-open-'));
  try {
    const file = join(dir, 'line3.zorq');
    await writeFile(
      file,
      JSON.stringify({ version: 1, nodes: [{ id: 'solo', kind: 'out.preview', params: {}, ui: { x: 0, y: 0 } }], edges: [] }),
    );
    const chooser = page.waitForEvent('filechooser');
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await (await chooser).setFiles(file);
    await waitTitle('line3.zorq — ZORQ Studio');
    assert.equal(await nodeCount(), 1);

    await writeFile(file, JSON.stringify({ version: 2, nodes: [] }));
    const asked = [];
    const onDialog = (d) => {
      asked.push(d.message());
      void d.dismiss();
    };
    page.on('dialog', onDialog);
    const again = page.waitForEvent('filechooser');
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    page.off('dialog', onDialog);
    assert.deepEqual(asked, [], 'a clean document opens without asking');
    await (await again).setFiles(file);
    await page.waitForSelector('.status.err');
    assert.equal(await page.locator('.status.err').innerText(), '✕ line3.zorq is not an ZORQ graph');
    assert.equal(await nodeCount(), 1);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});

test('offers unsaved work again after a reload', async () => {
  await page.getByTitle('Flow: Top to bottom').click();
  await page.waitForFunction(() => localStorage.getItem('zorq.autosave') !== null, null, { timeout: 10000 });
  await page.reload();
  const banner = page.getByRole('alert');
  await banner.waitFor();
  assert.match(await banner.innerText(), /^Unsaved work on line3\.zorq from .+ was found\./);
  await page.screenshot({ path: join(out, 'preview-restore.png') });
  await page.getByRole('button', { name: 'Restore' }).click();
  await waitTitle('line3.zorq • — ZORQ Studio');
  assert.equal(await page.locator('.block.vertical').count(), 1);
});

test('follows the dark colour scheme', async () => {
  await page.emulateMedia({ colorScheme: 'dark' });
  let asked = '';
  page.once('dialog', (d) => {
    asked = d.message();
    void d.accept();
  });
  await page.getByRole('button', { name: 'New', exact: true }).click();
  await waitTitle('Untitled — ZORQ Studio');
  assert.equal(asked, 'Discard unsaved changes to this graph?');
  assert.equal(await nodeCount(), 0);
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, 'rgb(20, 22, 26)');
  await page.screenshot({ path: join(out, 'preview-dark-empty.png') });
});

test('raised no page errors', () => {
  assert.deepEqual(pageErrors, []);
});
