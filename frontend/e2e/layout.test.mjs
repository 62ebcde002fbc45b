// Tidy, flow direction and picture export in Chromium against the real back end: zorq-studio
// started window-less on a temporary data folder, stopped by its pid.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, assertApart, blockBoxesOn, greyPng, loadGraph, endStudio, installBuiltinBackbone, invokeCommand, startStudio, openEditor, studioHost, workFolder } from './support.mjs';

const { program, unavailable } = studioHost('ZORQ_STUDIO');

let data;
let child;
let browser;
let page;
const pageErrors = [];

before(async () => {
  if (unavailable) return;
  data = await workFolder('zorq-layout-');
  await installBuiltinBackbone(program, data);
  child = startStudio(program, data);
  ({ browser, page } = await openEditor(child, pageErrors));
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

const blockBoxes = () => blockBoxesOn(page);

test('tidies along the flow, turns it, and undoes both', { skip: unavailable }, async () => {
  await loadDocument(DIAMOND);
  await page.locator('.react-flow__node[data-id="view"]').waitFor();
  const before = corners(await documentNow());
  await page.getByRole('button', { name: 'Tidy' }).click();
  const tidied = await documentNow();
  const at = corners(tidied);
  assert.equal(at.src[0], 0, 'the source starts the first rank');
  assert.ok(at.src[0] < at.blur[0] && at.blur[0] === at.grey[0] && at.grey[0] < at.view[0], JSON.stringify(at));
  const blocksOnly = async () => Object.fromEntries(Object.entries(await blockBoxes()).filter(([id]) => id !== 'n0'));
  assertApart(await blocksOnly(), 'after tidy');

  assert.deepEqual(notePlace(tidied), [['n0', 300, 700]], 'tidy leaves notes where they are');
  await page.getByRole('button', { name: '↓' }).click();
  const turnedDoc = await documentNow();
  const turned = corners(turnedDoc);
  assert.ok(turned.src[1] < turned.blur[1] && turned.blur[1] === turned.grey[1] && turned.grey[1] < turned.view[1], JSON.stringify(turned));
  await page.locator('.react-flow__node[data-id="blur"] .port-row.top').waitFor();
  assertApart(await blocksOnly(), 'after turning the flow top to bottom');
  assert.deepEqual(notePlace(turnedDoc), [['n0', 300, 700]], 'turning the flow leaves notes where they are');
  await page.getByRole('button', { name: '→' }).click();
  assert.deepEqual(corners(await documentNow()), at, 'turning there and back restores the corners');

  // Edits close together join one undo step, so the count of steps depends on timing.
  const undo = page.getByTitle('Undo (Ctrl+Z)');
  for (let i = 0; i < 3 && (await undo.isEnabled()); i++) await undo.click();
  assert.deepEqual(corners(await documentNow()), before, 'undo restores the old positions');
});

const paletteItem = (title) => page.locator('.palette-item', { has: page.locator('b', { hasText: new RegExp(`^${title}$`) }) });
/** Waits until the view has stopped moving (fits and pans animate). */
async function viewStill() {
  await page.evaluate(() => delete window.lastViewTransform);
  await page.waitForFunction(
    () => {
      const now = getComputedStyle(document.querySelector('.react-flow__viewport')).transform;
      const still = window.lastViewTransform === now;
      window.lastViewTransform = now;
      return still;
    },
    null,
    { polling: 150, timeout: 10000 },
  );
}


test('puts clicked blocks after the selected one or in free space in view, never on another', { skip: unavailable }, async () => {
  await loadDocument({ version: 1, nodes: [], edges: [] });
  await page.locator('.react-flow__node').first().waitFor({ state: 'detached' });
  for (let i = 1; i <= 3; i++) {
    await paletteItem('Blur').click();
    await page.locator(`.react-flow__node[data-id="blur${i}"]`).waitFor();
  }
  const chain = corners(await documentNow());
  assert.ok(chain.blur1[0] < chain.blur2[0] && chain.blur2[0] < chain.blur3[0], `each after the one selected: ${JSON.stringify(chain)}`);
  assertApart(await blockBoxes(), 'when added after the selected block');
  await page.locator('.react-flow__node[data-id="blur3"] .block-header').click();
  await page.keyboard.press('Delete');
  await page.getByRole('button', { name: 'Tidy' }).click();
  await viewStill();
  const scale = await page.$eval('.react-flow__viewport', (el) => new DOMMatrix(getComputedStyle(el).transform).a);
  assert.ok(scale <= 1, `fitting two blocks does not blow them up (zoom ${scale})`);

  // Nothing selected: the blocks sitting in the middle of the view are left alone.
  await loadDocument(DIAMOND);
  await page.locator('.react-flow__node[data-id="view"]').waitFor();
  await page.getByRole('button', { name: 'Tidy' }).click();
  await viewStill();
  for (let i = 1; i <= 3; i++) {
    await page.mouse.click(250, 62);
    if (i < 3) await paletteItem('Edge Detection').click();
    else {
      // The palette's search and Enter add the same way.
      await page.keyboard.press('Control+k');
      await page.keyboard.type('Edge Detection');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Escape');
    }
    await page.locator(`.react-flow__node[data-id="edges${i}"]`).waitFor();
  }
  await viewStill();
  const boxes = Object.fromEntries(Object.entries(await blockBoxes()).filter(([id]) => id !== 'n0'));
  assertApart(boxes, 'when added into free space');
  const pane = await page.locator('.react-flow').boundingBox();
  for (const id of ['edges1', 'edges2', 'edges3']) {
    const b = boxes[id];
    assert.ok(b.left >= pane.x && b.top >= pane.y && b.right <= pane.x + pane.width && b.bottom <= pane.y + pane.height, `${id} is in view`);
  }
  await page.screenshot({ path: join(E2E_OUT, 'layout-placed.png') });
});

/** The diamond reading a folder of pictures again and again; the upper block of its middle rank
 * and the Preview show thumbnails. */
async function runningDiamond() {
  const pictures = join(data, 'pictures');
  await mkdir(pictures, { recursive: true });
  for (let i = 0; i < 3; i++) await writeFile(join(pictures, `p${i}.png`), greyPng(160, 120, (x, y) => (x * 3 + y + i * 40) % 256));
  const doc = structuredClone(DIAMOND);
  doc.nodes[0].params = { folder: pictures, loop: true, fps: 10 };
  doc.nodes[2].ui.preview = true;
  delete doc.notes;
  return doc;
}

test('a tidied graph keeps its blocks apart once thumbnails and statistics show', { skip: unavailable }, async () => {
  await loadDocument(await runningDiamond());
  await page.locator('.react-flow__node[data-id="view"]').waitFor();
  await page.getByRole('button', { name: 'Tidy' }).click();
  await page.getByRole('button', { name: '▶ Run', exact: true }).click();
  try {
    for (const id of ['grey', 'view']) await page.getByAltText(`Live preview of ${id}`).waitFor({ timeout: 20000 });
    await page.locator('.react-flow__node[data-id="blur"] .block-stats').waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('.block-preview img')].every((i) => i.complete && i.naturalWidth > 0));
    await page.screenshot({ path: join(E2E_OUT, 'layout-running.png') });
    assertApart(await blockBoxes(), 'while the graph runs');
  } finally {
    await page.getByRole('button', { name: '■ Stop' }).click();
    await page.getByRole('button', { name: '▶ Run', exact: true }).waitFor();
  }
});

/** The first screen's graph. */
const STARTER = {
  version: 1,
  nodes: [
    { id: 'cam', kind: 'source.media', params: { source: 'test:1280x720', decode: 'auto' }, ui: { x: 40, y: 120 } },
    { id: 'det', kind: 'ai.detect', params: { model: 'models/rfdetr-small', threshold: 0.5 }, ui: { x: 380, y: 100 } },
    { id: 'preview', kind: 'out.preview', params: {}, ui: { x: 720, y: 120 } },
  ],
  edges: [
    { from: { node: 'cam', port: 'frames' }, to: { node: 'det', port: 'frames' } },
    { from: { node: 'det', port: 'frames' }, to: { node: 'preview', port: 'frames' } },
    { from: { node: 'det', port: 'detections' }, to: { node: 'preview', port: 'detections' } },
  ],
};

/** A grey part with fine stripes; `spot` paints a dark square defect. */
const part = (seed, spot = false) =>
  greyPng(96, 96, (x, y) => (spot && x > 40 && x < 56 && y > 40 && y < 56 ? 20 : 140 + ((x + seed) % 8 < 4 ? 20 : -20) + ((x * 7 + y * 13 + seed * 31) % 9)));

/**
 * An inspection line whose blocks all say a lot: blobs judged against YOLO labels (Evaluate
 * Detections), Pass / Fail into an Inspection Log, a Train Model collecting pictures and masks, and an
 * Anomaly Detection with its thumbnail on, trained here from good parts. `at` places the blocks
 * by hand, a column every 300 px.
 */
async function inspectionLine(at) {
  const root = join(data, 'line');
  if (!existsSync(root)) {
    await mkdir(join(root, 'good'), { recursive: true });
    await mkdir(join(root, 'set', 'images'), { recursive: true });
    await mkdir(join(root, 'set', 'labels'), { recursive: true });
    for (let i = 0; i < 8; i++) await writeFile(join(root, 'good', `g${i}.png`), part(i));
    for (let i = 0; i < 40; i++) {
      await writeFile(join(root, 'set', 'images', `p${i}.png`), part(i, i % 3 === 1));
      await writeFile(join(root, 'set', 'labels', `p${i}.txt`), '0 0.5 0.5 0.2 0.2\n');
    }
    await invokeCommand(page, 'train_anomaly_folder', { folder: root, folders: ['good'], perProduct: false, out: join(root, 'anomaly') });
  }
  const ui = (id, x, y, more = {}) => ({ x: at?.[id]?.[0] ?? x, y: at?.[id]?.[1] ?? y, ...more });
  return {
    version: 1,
    nodes: [
      // Ten seconds of pictures: the trainer waits for their end, the test stops the run before.
      { id: 'pics', kind: 'source.folder', params: { folder: join(root, 'set', 'images'), loop: false, fps: 4 }, ui: ui('pics', 0, 0) },
      { id: 'thr', kind: 'transform.threshold', params: {}, ui: ui('thr', 0, 0) },
      { id: 'blobs', kind: 'measure.blobs', params: {}, ui: ui('blobs', 0, 0) },
      { id: 'evd', kind: 'logic.evaluate_detections', params: { labels: join(root, 'set'), folder: join(root, 'results') }, ui: ui('evd', 0, 0) },
      { id: 'pf', kind: 'logic.pass_fail', params: {}, ui: ui('pf', 0, 0) },
      { id: 'log', kind: 'out.inspection', params: { folder: join(root, 'inspection') }, ui: ui('log', 0, 0) },
      { id: 'train', kind: 'ai.train', params: { out: join(root, 'trained') }, ui: ui('train', 0, 0) },
      { id: 'anom', kind: 'ai.anomaly', params: { model: join(root, 'anomaly'), device: 'cpu' }, ui: ui('anom', 0, 0, { preview: true }) },
      { id: 'judge', kind: 'logic.pass_fail', params: {}, ui: ui('judge', 0, 0) },
    ],
    edges: [
      ['pics', 'frames', 'thr', 'frames'],
      ['thr', 'frames', 'blobs', 'mask'],
      ['blobs', 'detections', 'evd', 'detections'],
      ['pics', 'frames', 'evd', 'frames'],
      ['blobs', 'detections', 'pf', 'detections'],
      ['pf', 'events', 'log', 'events'],
      ['pics', 'frames', 'train', 'images'],
      ['thr', 'frames', 'train', 'targets'],
      ['pics', 'frames', 'anom', 'frames'],
      ['anom', 'detections', 'judge', 'detections'],
    ].map(([a, ap, b, bp]) => ({ from: { node: a, port: ap }, to: { node: b, port: bp } })),
  };
}

const block = (id) => page.locator(`.react-flow__node[data-id="${id}"]`);

test('blocks with long status lines never cover each other, while they run and after', { skip: unavailable }, async () => {
  const byHand = { pics: [0, 0], thr: [300, 0], blobs: [600, 0], evd: [900, 0], pf: [900, 200], log: [1200, 100], train: [300, 200], anom: [300, 400], judge: [600, 400] };
  const line = async () => {
    // Everything a running line shows: a thumbnail, scores against the labels, the trainer waiting.
    await page.getByAltText('Live preview of anom').waitFor({ timeout: 30000 });
    await block('evd').getByText(/mAP50/).waitFor({ timeout: 30000 });
    await block('train').locator('.block-info').waitFor({ timeout: 30000 });
  };
  const cases = [
    ['the first screen, whose Detect fails', () => STARTER, false, () => block('det').locator('.block-failure').waitFor({ timeout: 30000 })],
    ['an inspection line placed by hand', () => inspectionLine(byHand), false, line],
    ['the same line tidied', () => inspectionLine(), true, line],
  ];
  for (const [what, graph, tidy, shown] of cases) {
    await loadDocument(await graph());
    await block('pics').or(block('cam')).first().waitFor();
    if (tidy) await page.getByRole('button', { name: 'Tidy' }).click();
    await page.getByRole('button', { name: 'Fit View' }).click();
    await viewStill();
    assertApart(await blockBoxes(), `in ${what} before Run`, 4);
    await page.getByRole('button', { name: '▶ Run', exact: true }).click();
    await shown();
    await page.screenshot({ path: join(E2E_OUT, `layout-status-${cases.findIndex((c) => c[0] === what)}.png`) });
    assertApart(await blockBoxes(), `in ${what} while it runs`, 4);
    const stop = page.getByRole('button', { name: '■ Stop' });
    if (await stop.count()) await stop.click();
    await page.getByRole('button', { name: '▶ Run', exact: true }).waitFor({ timeout: 20000 });
    assertApart(await blockBoxes(), `in ${what} once it ended`, 4);
  }
  // Every block is drawn in the editor's own faces, served by the studio itself.
  const faces = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
  });
  for (const family of ['Inter', 'JetBrains Mono']) assert.ok(faces.includes(family), `${family} is not loaded: ${faces}`);
});

test('a thumbnail turned on during a run is offered through Apply changes', { skip: unavailable }, async () => {
  await loadDocument(await runningDiamond());
  await page.locator('.react-flow__node[data-id="view"]').waitFor();
  // The earlier tests leave the view anywhere: the blocks' buttons must be on screen.
  await page.getByRole('button', { name: 'Fit View' }).click();
  await page.getByRole('button', { name: '▶ Run', exact: true }).click();
  try {
    await page.getByAltText('Live preview of grey').waitFor({ timeout: 20000 });
    const apply = page.getByRole('button', { name: '↻ Apply changes' });
    assert.equal(await apply.count(), 0, 'nothing to apply yet');
    await page.locator('.react-flow__node[data-id="blur"] .eye').click();
    await apply.waitFor({ timeout: 5000 });
    await apply.click();
    await page.getByAltText('Live preview of blur').waitFor({ timeout: 20000 });
    await apply.waitFor({ state: 'detached' });
    await page.locator('.react-flow__node[data-id="blur"] .eye').click();
    assert.equal(await apply.count(), 0, 'turning a thumbnail off needs no restart');
  } finally {
    await page.getByRole('button', { name: '■ Stop' }).click();
    await page.getByRole('button', { name: '▶ Run', exact: true }).waitFor();
  }
});

test('the top bar at 1400 to 1440 px keeps the file name and the run state readable, and says how a run ended', { skip: unavailable }, async () => {
  await page.locator('.gpu-chip').waitFor();
  /** Whether a part of the top bar shows its whole text on one line. */
  const whole = (part) => page.$eval(part, (el) => el.scrollWidth <= el.clientWidth && el.getBoundingClientRect().height < 30);
  const chip = page.locator('.topbar .status');
  const eye = page.locator('.react-flow__node[data-id="blur"] .eye');
  const apply = page.getByRole('button', { name: '↻ Apply changes' });
  try {
    for (const width of [1400, 1440]) {
      await page.setViewportSize({ width, height: 860 });
      // The first screen: the model problem's chip gives way to the name.
      await loadDocument(STARTER);
      await page.locator('.topbar .status.warn').waitFor();
      assert.ok(await whole('.topbar .file-name'), `${width} px: the file name is cut on the first screen`);
      assert.ok(await whole('.gpu-chip'), `${width} px: the GPU chip is cut`);
      assert.match(await chip.innerText(), /^⚠ det: No model/);
      assert.ok((await chip.boundingBox()).width >= 90, `${width} px: the model problem is cut to nothing`);
      // A run with a change waiting: Apply changes, the name and the run state all readable.
      await loadDocument(await runningDiamond());
      await page.getByRole('button', { name: 'Fit View' }).click();
      await page.getByRole('button', { name: '▶ Run', exact: true }).click();
      await page.getByAltText('Live preview of grey').waitFor({ timeout: 20000 });
      await eye.click();
      await apply.waitFor();
      await page.screenshot({ path: join(E2E_OUT, `layout-topbar-${width}.png`), clip: { x: 0, y: 0, width, height: 60 } });
      assert.equal(await chip.innerText(), '● Running');
      for (const part of ['.topbar .file-name', '.topbar .status']) assert.ok(await whole(part), `${width} px: ${part} is cut while Apply changes shows`);
      assert.ok(await page.$eval('.topbar', (bar) => bar.scrollWidth <= bar.clientWidth), `${width} px: the top bar runs out of the window`);
      await eye.click();
      await page.getByRole('button', { name: '■ Stop' }).click();
      await page.getByRole('button', { name: '▶ Run', exact: true }).waitFor();
      assert.equal(await chip.innerText(), '■ Stopped');
    }
    // A run that ends by itself says so too.
    const once = await runningDiamond();
    once.nodes[0].params.loop = false;
    await loadDocument(once);
    await page.getByRole('button', { name: '▶ Run', exact: true }).click();
    await page.getByText('✓ Run ended').waitFor({ timeout: 20000 });
  } finally {
    await page.setViewportSize({ width: 1400, height: 860 });
  }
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
