// Building a graph in an ordinary browser (preview mode): palette, quick add, inspector, notes and groups.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { E2E_OUT, previewSession } from './support.mjs';

const out = E2E_OUT;
let page;
const { center, drag, pageErrors } = previewSession((p) => (page = p));

const node = (id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const inspector = () => page.locator('.inspector');

/** The document as the "{ }" dialog shows it. */
async function documentJson() {
  await page.getByRole('button', { name: '{ }' }).click();
  const text = await page.getByRole('textbox', { name: 'Graph JSON' }).inputValue();
  await page.getByRole('button', { name: 'Close', exact: true }).click();
  return JSON.parse(text);
}

const params = async (id) => (await documentJson()).nodes.find((n) => n.id === id)?.params;

test('finds a block by a keyword and adds it, selected', async () => {
  await page.mouse.click(700, 700);
  await page.keyboard.press('Control+k');
  const search = page.getByRole('searchbox', { name: 'Search nodes' });
  assert.equal(await search.evaluate((el) => el === document.activeElement), true);
  await page.keyboard.type('binarize');
  const first = page.locator('.palette-item.active');
  assert.equal(await first.locator('b').innerText(), 'Threshold');
  await page.screenshot({ path: join(out, 'editing-search.png') });
  await page.keyboard.press('Enter');
  await node('threshold1').waitFor();
  await inspector().getByRole('heading', { name: 'Threshold' }).waitFor();
  assert.match(await inspector().innerText(), /threshold1 · transform\.threshold/);
  await page.keyboard.press('Escape');
  assert.equal(await search.inputValue(), '');
});

test('changes a number and a select in the inspector, marks and resets them', async () => {
  const level = inspector().locator('label.field', { hasText: 'Level (fixed)' });
  await level.locator('input').fill('90.5');
  const method = inspector().locator('label.field', { hasText: 'Method' });
  await method.locator('select').selectOption('otsu');
  const windowSize = inspector().locator('label.field', { hasText: 'Window (adaptive, px)' });
  await windowSize.locator('input').fill('12.5');
  await page.waitForFunction(() => document.querySelectorAll('.inspector .param-changed').length === 3);
  assert.deepEqual(
    { method: (await params('threshold1')).method, level: (await params('threshold1')).level, block: (await params('threshold1')).block },
    { method: 'otsu', level: 90.5, block: 13 },
  );
  const resetAll = inspector().getByRole('button', { name: '↺ Reset 3 changed settings' });
  assert.equal(await resetAll.getAttribute('title'), 'Back to the defaults: Method, Level (fixed), Window (adaptive, px)');
  await page.screenshot({ path: join(out, 'editing-inspector.png') });
  await method.getByTitle('Changed from the default (fixed); click to reset').click();
  assert.equal(await method.locator('select').inputValue(), 'fixed');
  await resetAll.waitFor({ state: 'detached' });
  await inspector().getByRole('button', { name: '↺ Reset 2 changed settings' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.inspector .param-changed').length === 0);
  assert.equal((await params('threshold1')).level, 128);
  await node('threshold1').locator('.block-header').click();
  await page.keyboard.press('Delete');
  await node('threshold1').waitFor({ state: 'detached' });
});

test('drags a kind from the palette onto the canvas, and not onto the inspector', async () => {
  await page.getByRole('searchbox', { name: 'Search nodes' }).fill('csv');
  const item = page.locator('.palette-item', { hasText: 'CSV Log' });
  const nodesBefore = await page.locator('.react-flow__node').count();
  await drag(await center(item), { x: 1300, y: 400 });
  assert.equal(await page.locator('.react-flow__node').count(), nodesBefore, 'dropped over the inspector: nothing');
  const dropAt = { x: 560, y: 700 };
  await drag(await center(item), dropAt);
  await node('csv1').waitFor();
  const box = await node('csv1').boundingBox();
  // The block's corner is 100 × 30 canvas units up and left of the drop point.
  const zoom = await page.evaluate(() => {
    const m = /scale\(([\d.]+)\)/.exec(document.querySelector('.react-flow__viewport').style.transform);
    return Number(m[1]);
  });
  assert.ok(Math.abs(box.x - (dropAt.x - 100 * zoom)) < 3, `x ${box.x}`);
  assert.ok(Math.abs(box.y - (dropAt.y - 30 * zoom)) < 3, `y ${box.y}`);
  await page.getByRole('searchbox', { name: 'Search nodes' }).fill('');
});

test('offers the kinds that can take a wire dropped on the empty pane, and wires the pick', async () => {
  const handle = node('cam').locator('.react-flow__handle[data-handleid="frames"]');
  const start = await center(handle);
  await drag(start, { x: start.x + 40, y: start.y - 250 });
  const search = page.getByRole('textbox', { name: 'Search nodes to add' });
  await search.waitFor();
  assert.equal(await search.getAttribute('placeholder'), 'Connect frame to…');
  await page.keyboard.type('colour adjust');
  await page.screenshot({ path: join(out, 'editing-quick-add.png') });
  await page.keyboard.press('Enter');
  await node('color1').waitFor();
  await page.waitForSelector('.react-flow__edge[data-id="cam.frames->color1.frames"]');
});

test('groups blocks, collapses the group into one box and moves it as one', async () => {
  await node('cam').locator('.block-header').click();
  await node('det').locator('.block-header').click({ modifiers: ['Shift'] });
  await inspector().getByRole('heading', { name: '2 blocks selected' }).waitFor();
  await inspector().getByRole('button', { name: '▣ Group them' }).click();
  await inspector().getByRole('heading', { name: 'Group' }).waitFor();
  await inspector().getByRole('textbox', { name: 'Name' }).fill('Camera and detector');
  const frame = page.locator('.group-frame');
  assert.match(await frame.innerText(), /Camera and detector\s*· 2 blocks/);
  await page.screenshot({ path: join(out, 'editing-group.png') });

  const camBefore = await node('cam').boundingBox();
  const label = await center(frame.locator('.group-label span').first());
  await drag(label, { x: label.x + 60, y: label.y - 50 }, 20);
  const camAfter = await node('cam').boundingBox();
  assert.ok(camAfter.x - camBefore.x > 30 && camBefore.y - camAfter.y > 20, 'the members moved with the frame');

  await frame.getByTitle('Collapse into one box').click();
  const box = page.locator('.group-box');
  await box.waitFor();
  assert.equal(await node('cam').isVisible(), false);
  assert.deepEqual(await box.locator('.port-label').allInnerTexts(), ['det · frames', 'det · detections', 'cam · frames']);
  await page.waitForSelector('.react-flow__edge[data-id="det.frames->preview.frames"]');
  await page.screenshot({ path: join(out, 'editing-collapsed.png') });
  await box.getByTitle('Expand: show the blocks inside').click();
  await node('cam').waitFor({ state: 'visible' });
});

test('adds a note, types in it without deleting it, and deletes it from the canvas', async () => {
  await page.getByRole('button', { name: 'Add a note' }).click();
  const area = page.getByRole('textbox', { name: 'Note text' });
  await area.waitFor();
  await page.keyboard.type('Lighting changes at noon: check the threshold');
  await page.keyboard.press('Delete');
  await page.keyboard.press('Backspace');
  assert.equal(await area.inputValue(), 'Lighting changes at noon: check the threshol');
  await inspector().locator('.note-swatch[aria-label="blue"]').click();
  await page.locator('.note.note-blue').waitFor();
  await page.screenshot({ path: join(out, 'editing-note.png') });
  const doc = await documentJson();
  assert.equal(doc.notes[0].color, 'blue');
  // With the focus outside the text, Delete removes the selected note.
  await page.locator('.note.note-blue').click({ position: { x: 4, y: 4 } });
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Delete');
  await page.locator('.note').waitFor({ state: 'detached' });
});

test('raised no page errors', () => {
  assert.deepEqual(pageErrors, []);
});
