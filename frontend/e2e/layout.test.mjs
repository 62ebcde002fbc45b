// Tidy, flow direction and picture export in Chromium against the real back end: zorq-studio
// started window-less on a temporary data folder, stopped by its pid.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, loadGraph, studioAddress, endStudio } from './support.mjs';

const program = process.env.ZORQ_STUDIO;
const unavailable = !program || !existsSync(program) ? 'ZORQ_STUDIO does not name a built zorq-studio' : false;

let data;
let child;
let browser;
let page;
const pageErrors = [];

before(async () => {
  if (unavailable) return;
  data = await mkdtemp(join(tmpdir(), 'zorq-layout-'));
  child = spawn(program, ['--no-window', '--port', '0'], { env: { ...process.env, ZORQ_DATA_DIR: data }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  const address = await studioAddress(child, 30000);
  browser = await launchBrowser();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(address);
  await page.waitForSelector('.react-flow__node[data-id="det"]');
});

after(() => endStudio(browser, child, data));

async function documentNow() {
  await page.getByRole('button', { name: '{ }' }).click();
  const doc = JSON.parse(await page.getByRole('textbox', { name: 'Graph JSON' }).inputValue());
  await page.keyboard.press('Escape');
  return doc;
}

const loadDocument = (doc) => loadGraph(page, doc);

const corners = (doc) => Object.fromEntries(doc.nodes.map((n) => [n.id, [n.ui.x, n.ui.y]]));

/** A diamond scattered over the canvas, with a note that no action moves. */
const DIAMOND = {
  version: 1,
  nodes: [
    { id: 'src', kind: 'source.folder', params: {}, ui: { x: 900, y: 40 } },
    { id: 'blur', kind: 'transform.blur', params: {}, ui: { x: 10, y: 500 } },
    { id: 'grey', kind: 'transform.edges', params: {}, ui: { x: 400, y: -300 } },
    { id: 'view', kind: 'out.preview', params: {}, ui: { x: -200, y: 100 } },
  ],
  edges: [
    { from: { node: 'src', port: 'frames' }, to: { node: 'blur', port: 'frames' } },
    { from: { node: 'src', port: 'frames' }, to: { node: 'grey', port: 'frames' } },
    { from: { node: 'blur', port: 'frames' }, to: { node: 'view', port: 'frames' } },
  ],
  notes: [{ id: 'n0', x: 300, y: 700, width: 180, height: 60, text: 'stays', color: 'yellow' }],
};

const notePlace = (doc) => doc.notes?.map((n) => [n.id, n.x, n.y]);

test('tidies along the flow, turns it, and undoes both', { skip: unavailable }, async () => {
  await loadDocument(DIAMOND);
  await page.locator('.react-flow__node[data-id="view"]').waitFor();
  const before = corners(await documentNow());
  await page.getByRole('button', { name: 'Tidy' }).click();
  const tidied = await documentNow();
  const at = corners(tidied);
  assert.equal(at.src[0], 0, 'the source starts the first rank');
  assert.ok(at.src[0] < at.blur[0] && at.blur[0] === at.grey[0] && at.grey[0] < at.view[0], JSON.stringify(at));
  const boxes = await page.$$eval('.react-flow__node', (els) => els.map((e) => e.getBoundingClientRect().toJSON()));
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, b] = [boxes[i], boxes[j]];
      assert.ok(!(a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom), 'blocks overlap after tidy');
    }

  assert.deepEqual(notePlace(tidied), [['n0', 300, 700]], 'tidy leaves notes where they are');
  await page.getByRole('button', { name: '↓' }).click();
  const turnedDoc = await documentNow();
  const turned = corners(turnedDoc);
  assert.deepEqual(turned.blur, [Math.round(at.blur[1] * 1.5), at.blur[0]]);
  assert.deepEqual(notePlace(turnedDoc), [['n0', 300, 700]], 'turning the flow leaves notes where they are');
  await page.getByRole('button', { name: '→' }).click();
  assert.deepEqual(corners(await documentNow()), at, 'turning there and back restores the corners');

  for (let i = 0; i < 3; i++) await page.getByTitle('Undo (Ctrl+Z)').click();
  assert.deepEqual(corners(await documentNow()), before, 'undo restores the old positions');
});

test('exports the graph as SVG and PNG through save_export', { skip: unavailable }, async () => {
  await loadDocument({
    ...DIAMOND,
    notes: [{ id: 'n1', x: 0, y: -200, width: 200, height: 80, text: 'Check <the> gasket & seal', color: 'yellow' }],
  });
  await page.locator('.react-flow__node[data-id="view"]').waitFor();
  const svgPath = join(data, 'diagram.SVG');
  const pngBase = join(data, 'diagram');
  const asked = [];
  let answer = svgPath;
  const onDialog = async (dialog) => {
    asked.push(dialog.defaultValue());
    await dialog.accept(answer);
  };
  page.on('dialog', onDialog);
  try {
    await page.getByRole('button', { name: 'Export picture' }).click();
    const svg = await waitForFile(svgPath);
    answer = pngBase;
    await page.getByRole('button', { name: 'Export picture' }).click();
    const png = await waitForFile(`${pngBase}.png`, true);

    const drawn = await page.evaluate((text) => {
      const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
      const root = doc.documentElement;
      return {
        error: doc.querySelector('parsererror')?.textContent ?? null,
        ns: root.namespaceURI,
        width: Number(root.getAttribute('width')),
        height: Number(root.getAttribute('height')),
        texts: [...doc.querySelectorAll('text')].map((t) => t.textContent),
        wires: doc.querySelectorAll('path').length,
        dashed: doc.querySelectorAll('rect[stroke-dasharray="6 4"]').length,
        stripes: doc.querySelectorAll('rect[height="3"]').length,
        dots: doc.querySelectorAll('circle').length,
      };
    }, svg.toString('utf8'));
    assert.equal(drawn.error, null);
    assert.equal(drawn.ns, 'http://www.w3.org/2000/svg');
    assert.equal(drawn.wires, 3, 'every wire is drawn');
    assert.equal(drawn.stripes, 4, 'every block has its category stripe');
    assert.ok(drawn.dots >= 6, 'port dots are drawn');
    const all = drawn.texts.join(' | ');
    for (const title of ['Image Folder', 'Blur', 'Preview']) assert.ok(all.includes(title), `${title} missing from ${all}`);
    assert.ok(drawn.texts.join(' ').includes('Check <the> gasket & seal'), `the note text is drawn (wrapped): ${all}`);
    assert.ok(svg.toString('utf8').includes('Check &lt;the&gt; gasket &amp;'), 'the file holds the escaped text');
    assert.ok(!all.includes('👁'), 'buttons are not drawn');

    assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
    assert.equal(png.readUInt32BE(16), Math.ceil(drawn.width * 2), 'PNG at twice the drawing');
    assert.equal(png.readUInt32BE(20), Math.ceil(drawn.height * 2));
    assert.equal(asked[0], join(data, 'projects', 'Untitled.png'), 'an unsaved project proposes Untitled.png');
  } finally {
    page.off('dialog', onDialog);
  }
  assert.equal(await page.locator('.status.err').count(), 0, 'no error in the status chip');
  assert.deepEqual(pageErrors, []);
});

async function waitForFile(path, png = false) {
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (existsSync(path)) {
      const bytes = await readFile(path);
      if (!png || bytes.length > 24) return bytes;
    }
    await page.waitForTimeout(50);
  }
  throw new Error(`${path} was never written`);
}
