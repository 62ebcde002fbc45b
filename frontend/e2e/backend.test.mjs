// The built editor against the real back end: zorq-studio started window-less on a temporary
// data folder (ZORQ_STUDIO names the program), driven in Chromium, stopped by its pid.
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, loadGraph, stopStudio, studioHost, startStudio, openEditor, solidPngFile, workFolder } from './support.mjs';

const { program, unavailable } = studioHost('ZORQ_STUDIO');

/** The kinds the live-run tests need from the back end's registry. */
const RUN_KINDS = ['source.folder'];

let data;
let child;
let browser;
let page;
let responder;
const pageErrors = [];

/** A stand-in camera on loopback: answers every discovery probe with one ProbeMatch. */
async function startResponder() {
  const socket = createSocket('udp4');
  const answer = Buffer.from(
    '<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" ' +
      'xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery">' +
      '<e:Body><d:ProbeMatches><d:ProbeMatch><w:EndpointReference><w:Address>urn:uuid:e2e-gate</w:Address></w:EndpointReference>' +
      '<d:Scopes>onvif://www.onvif.org/name/Gate%20Cam onvif://www.onvif.org/hardware/IPC-7</d:Scopes>' +
      '<d:XAddrs>http://192.0.2.40/onvif/device_service</d:XAddrs></d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>',
  );
  socket.on('message', (_probe, from) => socket.send(answer, from.port, from.address));
  await new Promise((ok) => socket.bind(0, '127.0.0.1', ok));
  return socket;
}


const stopProgram = () => stopStudio(child);

before(async () => {
  if (unavailable) return;
  data = await workFolder('zorq-data-');
  responder = await startResponder();
  child = startStudio(program, data, { ZORQ_DISCOVERY_TARGET: `127.0.0.1:${responder.address().port}` });
  ({ browser, page } = await openEditor(child, pageErrors));
  await page.waitForSelector('.react-flow__node[data-id="det"]');
  await page.waitForFunction(() => !document.querySelector('button.run')?.hasAttribute('disabled'));
});

after(async () => {
  await browser?.close();
  await stopProgram();
  responder?.close();
  if (data) await rm(data, { recursive: true, force: true });
});

const node = (id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const inspector = () => page.locator('.inspector');

/** Kinds of the back end's registry that the tests need but it does not offer. */
async function missingKinds(kinds) {
  const missing = [];
  for (const kind of kinds) {
    if ((await page.locator(`.palette-item[data-kind="${kind}"]`).count()) === 0) missing.push(kind);
  }
  return missing;
}

const loadDocument = (doc) => loadGraph(page, doc);

/** Hovers the thumbnail's middle until the tip reads as `wanted` (generous deadline). */
async function tipUntil(block, wanted) {
  const picture = node(block).locator('.probed');
  const tip = picture.locator('.probe-tip');
  const deadline = Date.now() + 20000;
  let last = '';
  for (let i = 0; Date.now() < deadline; i++) {
    const box = await picture.boundingBox();
    await page.mouse.move(box.x + box.width / 2 + (i % 2), box.y + box.height / 2);
    if ((await tip.count()) > 0) {
      last = await tip.innerText();
      if (wanted.test(last)) return last;
    }
    await page.waitForTimeout(100);
  }
  throw new Error(`the tip never read ${wanted} (last: ${last})`);
}

/** graph_running asked on a stream of the test's own, beside the pages. */
function graphRunning() {
  return page.evaluate(async () => {
    const token = decodeURIComponent(/(?:^|; )zorq_token=([^;]*)/.exec(document.cookie)[1]);
    const client = 'e2e-probe';
    const stream = new EventSource(`/events?client=${client}`, { withCredentials: true });
    try {
      await new Promise((opened, failed) => {
        stream.onopen = opened;
        stream.onerror = () => failed(new Error('the probe stream did not open'));
      });
      const reply = new Promise((got) => stream.addEventListener('reply', (ev) => got(JSON.parse(ev.data))));
      const body = JSON.stringify({ id: 1, client, args: {} });
      const headers = { 'Content-Type': 'application/json', 'X-Zorq-Token': token };
      await fetch('/ipc/graph_running', { method: 'POST', credentials: 'same-origin', headers, body });
      const answer = await reply;
      if (answer.ok !== true) throw new Error(`graph_running was refused: ${JSON.stringify(answer)}`);
      return answer.result;
    } finally {
      stream.close();
    }
  });
}

test('changes a hot value of a running graph and reads its pictures with the probes', { skip: unavailable }, async (t) => {
  const missing = await missingKinds(RUN_KINDS);
  if (missing.length > 0) {
    t.skip(`the back end's registry has no ${missing.join(', ')} yet`);
    return;
  }
  const pictures = join(data, 'pictures');
  await mkdir(pictures);
  for (const name of ['a.png', 'b.png']) {
    await writeFile(join(pictures, name), solidPngFile(64, 48, [200, 200, 200]));
  }
  // One picture every 5 s: the frame count can only climb fast once the new rate arrives.
  await loadDocument({
    version: 1,
    nodes: [{ id: 'pics', kind: 'source.folder', params: { folder: pictures, loop: true, fps: 0.2 }, ui: { x: 0, y: 0, preview: true } }],
    edges: [],
  });
  await node('pics').waitFor();
  await page.getByRole('button', { name: '▶ Run', exact: true }).click();
  await node('pics').locator('.probed img').waitFor({ timeout: 30000 });
  assert.match(await tipUntil('pics', /brightness/), /^x \d+ y \d+ · 200, 200, 200 · brightness 200$/);

  const picture = node('pics').locator('.probed');
  const box = await picture.boundingBox();
  await page.mouse.move(box.x + 10, box.y + 10);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width - 10, box.y + box.height - 10, { steps: 8 });
  await page.mouse.up();
  const panel = picture.locator('.probe-area');
  await panel.waitFor();
  assert.match(await panel.innerText(), /^\d+×\d+ px · \d+ values/);
  assert.match(await panel.innerText(), /mean 200 · std 0/);
  await page.screenshot({ path: join(E2E_OUT, 'backend-probes.png') });
  await panel.getByTitle('Close').click();

  await node('pics').locator('.block-header').click();
  const fps = inspector().locator('label.field', { hasText: 'Frames per second' });
  assert.match(await fps.innerText(), /⚡/);
  await fps.locator('input').fill('50');
  const frames = node('pics').locator('.block-stats .muted');
  await page.waitForFunction((el) => Number(el.textContent) >= 20, await frames.elementHandle(), { timeout: 20000 });
  assert.equal(await page.getByRole('button', { name: '↻ Apply changes' }).count(), 0, 'a hot change needs no restart');
  await page.getByRole('button', { name: '■ Stop' }).click();
  await page.getByRole('button', { name: '▶ Run', exact: true }).waitFor();
});

test('saves a group as a chain and inserts it again', { skip: unavailable }, async () => {
  await loadDocument({
    version: 1,
    nodes: [
      { id: 'cam', kind: 'source.media', params: { source: 'test:320x240' }, ui: { x: 0, y: 0 } },
      { id: 'det', kind: 'ai.detect', params: {}, ui: { x: 320, y: 0 } },
    ],
    edges: [{ from: { node: 'cam', port: 'frames' }, to: { node: 'det', port: 'frames' } }],
  });
  await node('cam').locator('.block-header').click();
  await node('det').locator('.block-header').click({ modifiers: ['Shift'] });
  await page.keyboard.press('Control+g');
  await inspector().getByRole('textbox', { name: 'Name' }).fill('Line start');
  await inspector().getByRole('button', { name: '⭳ Save as a chain…' }).click();
  const item = page.locator('.palette-chain', { hasText: 'Line start' });
  await item.waitFor();
  assert.match(await item.innerText(), /2 blocks/);
  const file = JSON.parse(await readFile(join(data, 'chains', 'Line start.json'), 'utf8'));
  assert.equal(file.name, 'Line start');
  assert.deepEqual(file.fragment.nodes.map((n) => n.id), ['cam', 'det']);

  await item.locator('.palette-item').click();
  await node('cam2').waitFor();
  await node('det2').waitFor();
  await page.getByRole('button', { name: '{ }' }).click();
  const doc = JSON.parse(await page.getByRole('textbox', { name: 'Graph JSON' }).inputValue());
  await page.getByRole('button', { name: 'Close', exact: true }).click();
  assert.ok(doc.edges.some((e) => e.from.node === 'cam2' && e.to.node === 'det2'), 'the chain brings its wire');
  assert.deepEqual(doc.groups.at(-1).nodes, ['cam2', 'det2']);
  assert.equal(await inspector().getByRole('textbox', { name: 'Name' }).inputValue(), 'Line start');
  await page.screenshot({ path: join(E2E_OUT, 'backend-chain.png') });
});

test('saves and opens a project by a typed path when there is no window', { skip: unavailable }, async () => {
  const file = join(data, 'projects', 'typed.zorq');
  const asked = [];
  const answer = async (dialog) => {
    asked.push({ type: dialog.type(), message: dialog.message(), proposed: dialog.defaultValue() });
    await dialog.accept(file);
  };
  page.on('dialog', answer);
  try {
    await loadDocument({ version: 1, nodes: [{ id: 'solo', kind: 'out.preview', params: {}, ui: { x: 0, y: 0 } }], edges: [] });
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForFunction(() => document.title === 'typed.zorq — ZORQ Studio', null, { timeout: 10000 });
    assert.deepEqual(JSON.parse(await readFile(file, 'utf8')).nodes.map((n) => n.id), ['solo']);

    await loadDocument({ version: 1, nodes: [], edges: [] });
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await node('solo').waitFor();
  } finally {
    page.off('dialog', answer);
  }
  // Save asked for a path, opening asked whether to drop the loaded graph, then for a path.
  assert.deepEqual(
    asked.map((a) => a.type),
    ['prompt', 'confirm', 'prompt'],
  );
  assert.equal(asked[0].proposed, join(data, 'projects', 'untitled.zorq'));
  assert.equal(asked[2].proposed, join(data, 'projects') + '/');
  assert.equal(await page.locator('.status.err').count(), 0, 'no error in the status chip');
});

test('saves a project of a newer version byte for byte, with the keys it does not know', { skip: unavailable }, async () => {
  const text = await readFile(new URL('../tests/files/newer-version.zorq', import.meta.url), 'utf8');
  const file = join(data, 'projects', 'newer.zorq');
  await writeFile(file, text);
  const answer = (dialog) => dialog.accept(dialog.type() === 'prompt' ? file : undefined);
  page.on('dialog', answer);
  try {
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await page.waitForFunction(() => document.title === 'newer.zorq — ZORQ Studio', null, { timeout: 10000 });
    await node('blur').waitFor();
    // Emptied on disk, so that the file shows the save.
    await writeFile(file, '{}');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const deadline = Date.now() + 10000;
    let saved = '{}';
    while (saved === '{}' && Date.now() < deadline) {
      await page.waitForTimeout(50);
      saved = await readFile(file, 'utf8');
    }
    assert.equal(saved, text);
  } finally {
    page.off('dialog', answer);
  }
  assert.equal(await page.locator('.status.err').count(), 0, 'no error in the status chip');
});

test('a page reloaded during its run shows it and stops it; a second tab shows only that another tab runs', { skip: unavailable }, async (t) => {
  const missing = await missingKinds(RUN_KINDS);
  if (missing.length > 0) {
    t.skip(`the back end's registry has no ${missing.join(', ')} yet`);
    return;
  }
  const pictures = join(data, 'reload-pictures');
  await mkdir(pictures);
  await writeFile(join(pictures, 'a.png'), solidPngFile(32, 24, [90, 90, 90]));
  const looping = {
    version: 1,
    nodes: [{ id: 'pics', kind: 'source.folder', params: { folder: pictures, loop: true, fps: 2 }, ui: { x: 0, y: 0 } }],
    edges: [],
  };
  const stopButton = (p) => p.getByRole('button', { name: '■ Stop' });
  const runButton = (p) => p.getByRole('button', { name: '▶ Run', exact: true });

  await loadDocument(looping);
  await runButton(page).click();
  await stopButton(page).waitFor();
  assert.equal(typeof (await graphRunning())?.run, 'number');
  await page.reload();
  await page.waitForSelector('.react-flow__node[data-id="det"]');
  await stopButton(page).waitFor({ timeout: 10000 });
  assert.equal(await page.locator('.status').innerText(), '● Running');
  // The loaded graph may have been autosaved before the reload; its offer is not needed here.
  const discard = page.getByRole('button', { name: 'Discard' });
  if ((await discard.count()) > 0) await discard.click();

  await stopButton(page).click();
  await runButton(page).waitFor();
  await loadDocument(looping);
  await runButton(page).click();
  await stopButton(page).waitFor();

  const other = await browser.context.newPage();
  try {
    other.on('pageerror', (e) => pageErrors.push(String(e)));
    await other.goto(page.url());
    // Not its graph: no Stop and no "● Running" over it, no statistics on its blocks; the chip
    // says where the run is and stops it.
    const elsewhere = other.getByRole('button', { name: '● Running in another tab' });
    await elsewhere.waitFor({ timeout: 10000 });
    assert.equal(await stopButton(other).count(), 0);
    await runButton(other).waitFor();
    await elsewhere.click();
    await elsewhere.waitFor({ state: 'detached' });
    await runButton(page).waitFor();
    // Stopped from elsewhere, the page that ran it says the run ended.
    assert.equal(await page.locator('.status').innerText(), '✓ Run ended');
    assert.equal(await graphRunning(), null);
  } finally {
    await other.close();
  }
});

test('raised no page errors', { skip: unavailable }, () => {
  assert.deepEqual(pageErrors, []);
});

test('finds the stand-in camera from a Many Cameras block', { skip: unavailable }, async () => {
  await loadDocument({
    version: 1,
    nodes: [{ id: 'cams', kind: 'source.cameras', params: {}, ui: { x: 0, y: 0 } }],
    edges: [],
  });
  await node('cams').locator('.block-header').click();
  await inspector().getByRole('button', { name: '⌁ Find cameras on the network' }).click();
  const dialog = page.getByRole('dialog', { name: 'Cameras on this network' });
  await dialog.getByText('Asking every camera on this network to say hello…').waitFor();
  await dialog.getByText(/^1 camera found\./).waitFor({ timeout: 20000 });
  assert.equal(await dialog.getByRole('checkbox', { name: 'Gate Cam' }).isChecked(), true);
  assert.equal(await dialog.locator('.discover-list .mono').innerText(), '192.0.2.40');
  await dialog.getByRole('button', { name: 'Copy 1 row' }).waitFor();
  await page.screenshot({ path: join(E2E_OUT, 'backend-camera-finder.png') });
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});
