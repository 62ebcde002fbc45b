// The picture map and the station view against the real back end: a generated dataset of three
// colour classes with one picture filed in the wrong class, and an inspection log written by a
// real run (Image Folder → Classify → Pass / Fail → Inspection Log). ZORQ_STUDIO_TESTHOST names
// the program; it is stopped by its pid.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, loadGraph, openEditor, startStudio, studioHost, endStudio, installBuiltinBackbone, invokeCommand, solidPngFile, workFolder } from './support.mjs';

const { program, unavailable } = studioHost();

const COLOURS = { red: [210, 40, 40], green: [50, 190, 60], blue: [40, 60, 200] };

let work;
let child;
let browser;
let page;

const png = (rgb) => solidPngFile(64, 48, rgb);
const shade = ([r, g, b], i) => [r, g, b].map((v) => Math.max(0, Math.min(255, v + (i % 5) * 6 - 12)));
const node = (id) => page.locator(`.react-flow__node[data-id="${id}"]`);

const loadDocument = (doc) => loadGraph(page, doc);

const invoke = (command, args) => invokeCommand(page, command, args);

before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-classifiers-e2e-');
  for (const [name, rgb] of Object.entries(COLOURS)) {
    await mkdir(join(work, 'pics', name), { recursive: true });
    for (let i = 0; i < 6; i++) await writeFile(join(work, 'pics', name, `${i}.png`), png(shade(rgb, i)));
  }
  await writeFile(join(work, 'pics', 'blue', 'planted.png'), png(COLOURS.red));
  await installBuiltinBackbone(program, join(work, 'data'));
  child = startStudio(program, join(work, 'data'));
  ({ browser, page } = await openEditor(child));
});

after(() => endStudio(browser, child, work));

test('maps the pictures and points out the one filed in the wrong class', { skip: unavailable }, async () => {
  await loadDocument({ version: 1, nodes: [{ id: 'cls', kind: 'ai.classify', params: {}, ui: { x: 0, y: 0 } }], edges: [] });
  await node('cls').locator('.block-header').click();
  await page.getByRole('textbox', { name: 'Picture folder' }).fill(join(work, 'pics'));
  await page.getByRole('button', { name: '◎ Map of the pictures' }).click();
  const dialog = page.getByRole('dialog', { name: 'Map of the pictures' });
  await dialog.getByText('Possibly mislabelled (1)').waitFor({ timeout: 180000 });
  await dialog.getByText('filed as blue · looks like red').waitFor();
  await dialog.getByText('19 pictures').waitFor();
  assert.equal(await dialog.locator('circle.map-dot').count(), 19);
  assert.equal(await dialog.locator('circle.map-dot.odd').count(), 1);
  // Each class's key in the legend is drawn as its dots are; the test pictures' key is hollow.
  const looks = await dialog.evaluate((d) => {
    const paint = (el) => (el ? [getComputedStyle(el).fill, getComputedStyle(el).stroke] : null);
    const keys = [...d.querySelectorAll('.map-legend-item')].map((item) => [item.textContent.trim(), paint(item.querySelector('circle'))]);
    const dots = Object.fromEntries(['red', 'green', 'blue'].map((c) => [c, paint(d.querySelector(`circle.map-dot:not(.odd)[data-path*="/${c}/"]`))]));
    return { keys, dots };
  });
  for (const colour of ['red', 'green', 'blue']) {
    const key = looks.keys.find(([label]) => label === colour);
    assert.ok(key, `no key for ${colour}: ${JSON.stringify(looks.keys)}`);
    assert.equal(key[1]?.[0], looks.dots[colour][0], `${colour}: the key and the dots differ`);
  }
  const hollow = looks.keys.find(([label]) => label.includes('test pictures'));
  assert.equal(hollow?.[1]?.[0], 'none', `the test pictures' key is not hollow: ${JSON.stringify(hollow)}`);
  assert.notEqual(hollow[1][1], 'none');
  await dialog.locator('circle.map-dot.odd').hover();
  await dialog.getByText('0% of its nearest pictures are blue; most are red').waitFor();
  await dialog.locator('.map-hovered img').waitFor({ timeout: 20000 });
  await page.screenshot({ path: join(E2E_OUT, 'picture-map.png') });
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('shows the day of an inspection log written by a real run', { skip: unavailable }, async () => {
  const model = join(work, 'colours');
  const trained = await invoke('train_classifier', { folder: join(work, 'pics'), classes: [], out: model });
  assert.deepEqual(trained.classes, ['blue', 'green', 'red']);
  const line = join(work, 'line');
  await mkdir(line);
  for (const [i, name] of ['red', 'green', 'blue', 'red', 'green'].entries()) await writeFile(join(line, `part_${i}.png`), png(COLOURS[name]));
  const log = join(work, 'inspection');
  await loadDocument({
    version: 1,
    nodes: [
      { id: 'pics', kind: 'source.folder', params: { folder: line, loop: false }, ui: { x: 0, y: 0 } },
      { id: 'cls', kind: 'ai.classify', params: { model, device: 'cpu' }, ui: { x: 300, y: 0 } },
      { id: 'pf', kind: 'logic.pass_fail', params: { classes: 'red', min_score: 0 }, ui: { x: 600, y: 0 } },
      // Left of the source: the blocks to its right grow with their previews and the inspector
      // covers the right edge, either of which could lie over this block's header.
      { id: 'log', kind: 'out.inspection', params: { folder: log }, ui: { x: -300, y: 0 } },
    ],
    edges: [
      { from: { node: 'pics', port: 'frames' }, to: { node: 'cls', port: 'frames' } },
      { from: { node: 'cls', port: 'detections' }, to: { node: 'pf', port: 'detections' } },
      { from: { node: 'pf', port: 'events' }, to: { node: 'log', port: 'events' } },
      { from: { node: 'cls', port: 'frames' }, to: { node: 'log', port: 'frames' } },
    ],
  });
  await node('log').waitFor();
  await page.getByRole('button', { name: '▶ Run', exact: true }).click();
  await page.getByRole('button', { name: '▶ Run', exact: true }).waitFor({ timeout: 120000 });
  // Under load the first click can land while the canvas still lays the block out: select until
  // the inspector shows the block's own button.
  await page.getByRole('button', { name: 'fit view' }).click();
  const station = page.getByRole('button', { name: '▤ Station view' });
  for (let i = 0; i < 5 && !(await station.isVisible()); i++) {
    await node('log').locator('.block-header').click({ timeout: 5000 }).catch(() => {});
    await station.waitFor({ timeout: 5000 }).catch(() => {});
  }
  await station.click();
  const dialog = page.getByRole('dialog', { name: 'Station · log' });
  const tile = (label) => dialog.locator('.station-tile').filter({ has: page.getByText(label, { exact: true }) }).locator('strong');
  await tile('Parts').waitFor({ timeout: 20000 });
  assert.equal(await tile('Parts').innerText(), '5');
  assert.equal(await tile('Rejected').innerText(), '2');
  assert.equal(await tile('Pass rate').innerText(), '60.0%');
  assert.match(await dialog.locator('.station-tile').filter({ has: page.getByText('Pass rate', { exact: true }) }).getAttribute('class'), /status-critical/);
  await dialog.getByRole('img', { name: 'Parts per hour' }).waitFor();
  const rejects = dialog.locator('.station-reject');
  assert.equal(await rejects.count(), 2);
  await rejects.first().locator('img').waitFor({ timeout: 20000 });
  await page.screenshot({ path: join(E2E_OUT, 'station-view.png') });
  await rejects.first().click();
  const large = page.getByRole('dialog', { name: 'Reject picture' });
  await large.locator('img').waitFor({ timeout: 20000 });
  assert.match(await large.innerText(), /^part_\d\.png · \d{4}-\d\d-\d\d \d\d:\d\d:\d\d · .+ · score (\d\.\d\d|–)$/m);
  await page.keyboard.press('Escape');
  await large.waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});
