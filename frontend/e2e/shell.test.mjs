// The built editor against a stand-in of the shell's local server: launch secret, POST commands,
// one event stream carrying replies and run events.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, resolve, sep } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, solidPng } from './support.mjs';

const dist = resolve(process.env.ZORQ_FRONTEND_DIST ?? 'dist');
const SECRET = 'e2e-secret';
const PIXEL = solidPng(160, 90, [40, 120, 200]);
const FRAME = solidPng(320, 180, [90, 90, 90]);
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.woff': 'font/woff' };

const calls = [];
const streams = new Map();
let registry;
/** Chains kept like the back end keeps them: one per name, listed by name. */
const chains = new Map();

function send(client, name, data) {
  streams.get(client)?.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
}
const runEvent = (client, payload) => send(client, 'zorq', { event: 'zorq://run', payload });

const commands = {
  data_move_status: () => null,
  node_registry: () => registry,
  window_set_title: () => null,
  model_problems: () => ({ det: 'No model in models/rfdetr-small: install it in ⬇ Models.' }),
  validate_graph: () => ['cam', 'det', 'preview'],
  run_graph: (args, client) => {
    setTimeout(() => {
      runEvent(client, { type: 'stats', nodes: [{ node: 'det', frames: 42, fps: 25, busy_ms: 12.34 }] });
      runEvent(client, { type: 'preview', node: 'det', image: PIXEL, detections: 3 });
      runEvent(client, {
        type: 'port_values',
        values: [{ node: 'det', port: 'detections', value: { type: 'detections', frame: 7, count: 3, items: [{ label: 'bolt', score: 0.91, box: [1, 2, 3, 4] }] } }],
      });
    }, 50);
    return null;
  },
  probe_pixel: ({ x, y }) => ({ x: Math.floor(x * 160), y: Math.floor(y * 90), width: 160, height: 90, rgb: [40, 120, 200], value: 109, unit: '' }),
  probe_area: ({ from, to }) => {
    const x0 = Math.floor(Math.min(from[0], to[0]) * 160);
    const y0 = Math.floor(Math.min(from[1], to[1]) * 90);
    const x1 = Math.floor(Math.max(from[0], to[0]) * 160) + 1;
    const y1 = Math.floor(Math.max(from[1], to[1]) * 90) + 1;
    const pixels = (x1 - x0) * (y1 - y0);
    return { rect: [x0, y0, x1, y1], pixels, min: 109, max: 109, mean: 109, std: 0, unit: '', histogram: [pixels, ...Array(31).fill(0)] };
  },
  set_node_param: () => true,
  node_command: () => null,
  grab_frame: ({ atSeconds }) => ({ image: FRAME, width: 320, height: 180, from: 'test:1280x720', at_seconds: atSeconds > 0 ? atSeconds : null }),
  dialog_ask: () => true,
  chain_save: ({ name, fragment }) => {
    chains.set(name, fragment);
    return null;
  },
  chains_list: () =>
    [...chains].sort(([a], [b]) => (a.toLowerCase() < b.toLowerCase() ? -1 : 1)).map(([name, fragment]) => ({ name, fragment, blocks: fragment.nodes.length })),
  chain_delete: ({ name }) => {
    if (!chains.delete(name)) throw `cannot remove chains/${name}.json: No such file or directory`;
    return null;
  },
  stop_graph: (_args, client) => {
    setTimeout(() => runEvent(client, { type: 'stopped', error: 'det: model folder missing', node: 'det' }), 50);
    return null;
  },
};

async function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const cookie = req.headers.cookie ?? '';
  if (url.pathname === '/' && url.searchParams.get('token') === SECRET) {
    res.writeHead(302, { Location: '/', 'Set-Cookie': `zorq_token=${SECRET}; Path=/; SameSite=Strict` }).end();
    return;
  }
  if (url.pathname === '/events') {
    if (!cookie.includes(`zorq_token=${SECRET}`)) return res.writeHead(401).end();
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(': ping\n\n');
    streams.set(url.searchParams.get('client'), res);
    return;
  }
  if (req.method === 'POST' && url.pathname.startsWith('/ipc/')) {
    if (req.headers['x-zorq-token'] !== SECRET) return res.writeHead(401).end();
    let body = '';
    for await (const chunk of req) body += chunk;
    const { id, client, args } = JSON.parse(body);
    const name = url.pathname.slice(5);
    calls.push({ name, args });
    res.writeHead(202, { 'Content-Type': 'application/json' }).end('{"accepted":true}');
    const command = commands[name];
    if (!command) send(client, 'reply', { id, ok: false, error: `Command ${name} not found` });
    else {
      try {
        send(client, 'reply', { id, ok: true, result: command(args, client) });
      } catch (error) {
        send(client, 'reply', { id, ok: false, error });
      }
    }
    return;
  }
  const file = resolve(dist, url.pathname === '/' ? 'index.html' : url.pathname.slice(1));
  if (!file.startsWith(dist + sep)) return res.writeHead(403).end();
  try {
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(await readFile(file));
  } catch {
    res.writeHead(404).end();
  }
}

let server;
let browser;
let page;
const pageErrors = [];

before(async () => {
  registry = JSON.parse(await readFile(new URL('../src/client/builtin-catalog.json', import.meta.url), 'utf8'));
  server = createServer((req, res) => void handle(req, res));
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  browser = await launchBrowser();
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(`http://127.0.0.1:${server.address().port}/?token=${SECRET}`);
  await page.waitForSelector('.react-flow__node[data-id="det"]');
});

after(async () => {
  await browser?.close();
  for (const s of streams.values()) s.end();
  await new Promise((ok) => server?.close(ok));
});

test('starts in the shell: asks about moved data, loads the registry and sets the window title', async () => {
  await page.waitForFunction(() => !document.querySelector('button.run')?.hasAttribute('disabled'));
  const names = calls.map((c) => c.name);
  assert.equal(names[0], 'data_move_status');
  for (const name of ['node_registry', 'chains_list', 'window_set_title']) assert.ok(names.includes(name), name);
  assert.ok(calls.some((c) => c.name === 'window_set_title' && c.args.title === 'Untitled — ZORQ Studio'));
});

test('marks a block whose model is missing', async () => {
  const line = page.locator('.react-flow__node[data-id="det"] .block-warning');
  await line.waitFor();
  assert.equal(await line.innerText(), '⚠ No model in models/rfdetr-small · select to fix');
  assert.equal(await page.locator('.block.needs-model').count(), 1);
});

test('shows the execution order after validation', async () => {
  await page.getByRole('button', { name: 'Validate' }).click();
  await page.getByText('✓ cam → det → preview').waitFor();
});

test('runs the graph and shows what the run reports', async () => {
  await page.getByRole('button', { name: '▶ Run' }).click();
  await page.getByText('● Running').waitFor();
  const run = calls.find((c) => c.name === 'run_graph');
  assert.equal(run.args.projectPath, null);
  assert.deepEqual(
    JSON.parse(run.args.json).nodes.map((n) => n.id),
    ['cam', 'det', 'preview'],
  );
  const det = page.locator('.react-flow__node[data-id="det"]');
  await det.getByAltText('Live preview of det').waitFor();
  assert.equal(await det.locator('.block-preview .badge').innerText(), '3 detections');
  assert.match(await det.locator('.block-stats').innerText(), /25\.0 fps\s+12\.3 ms\s+42/);
  assert.equal(await page.locator('.block.needs-model').count(), 0, 'model problems are not shown while running');
  await det.locator('.port-value-badge').click();
  assert.match(await det.locator('.port-value').innerText(), /3 detections · frame 7/);
  await page.screenshot({ path: join(process.env.ZORQ_E2E_OUT ?? dist, 'shell-running.png') });
});

const node = (id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const inspector = () => page.locator('.inspector');
const callsOf = (name) => calls.filter((c) => c.name === name);

test('reads a pixel and the statistics of an area on a running preview', async () => {
  const picture = node('det').locator('.probed');
  const box = await picture.boundingBox();
  // The pixel under the pointer follows from where the 160 × 90 picture is drawn in its box
  // (contained, centred), not from a fixed layout: fonts and sizes differ between machines.
  const scale = Math.min(box.width / 160, box.height / 90);
  const drawn = { x: box.x + (box.width - 160 * scale) / 2, y: box.y + (box.height - 90 * scale) / 2, width: 160 * scale, height: 90 * scale };
  const at = { x: Math.round(drawn.x + drawn.width / 2), y: Math.round(drawn.y + drawn.height / 4) };
  const fraction = { x: (at.x - drawn.x) / drawn.width, y: (at.y - drawn.y) / drawn.height };
  await page.mouse.move(at.x, at.y);
  const tip = picture.locator('.probe-tip');
  await tip.waitFor();
  assert.equal(await tip.innerText(), `x ${Math.floor(fraction.x * 160)} y ${Math.floor(fraction.y * 90)} · 40, 120, 200 · brightness 109`);
  const pixel = callsOf('probe_pixel').at(-1).args;
  assert.equal(pixel.node, 'det');
  assert.ok(Math.abs(pixel.x - fraction.x) < 1e-6 && Math.abs(pixel.y - fraction.y) < 1e-6, `${JSON.stringify(pixel)} for ${JSON.stringify(fraction)}`);

  const placed = await node('det').evaluate((el) => el.style.transform);
  await page.mouse.move(box.x + 20, box.y + 10);
  await page.mouse.down();
  await page.mouse.move(box.x + 120, box.y + 60, { steps: 8 });
  await page.mouse.up();
  const panel = picture.locator('.probe-area');
  await panel.waitFor();
  assert.match(await panel.innerText(), /^\d+×\d+ px · \d+ values/);
  assert.match(await panel.innerText(), /mean 109 · std 0/);
  assert.equal(await node('det').evaluate((el) => el.style.transform), placed, 'the drag on the picture does not move the block');
  await page.screenshot({ path: join(process.env.ZORQ_E2E_OUT ?? dist, 'shell-probes.png') });
  await panel.getByTitle('Close').click();
});

test('sends a changed hot setting to the running graph', async () => {
  await node('det').locator('.block-header').click();
  const threshold = inspector().locator('label.field', { hasText: 'Threshold' });
  assert.match(await threshold.innerText(), /⚡/);
  await threshold.locator('input').fill('0.7');
  const deadline = Date.now() + 5000;
  while (!calls.some((c) => c.name === 'set_node_param') && Date.now() < deadline) await page.waitForTimeout(50);
  assert.deepEqual(callsOf('set_node_param').map((c) => c.args), [{ node: 'det', key: 'threshold', value: 0.7 }]);
  assert.equal(await page.getByRole('button', { name: '↻ Apply changes' }).count(), 0, 'a hot change needs no restart');
});

test('ends the run on its stopped event and focuses the failing block from the chip', async () => {
  await page.getByRole('button', { name: '■ Stop' }).click();
  const chip = page.locator('button.status.err');
  await chip.waitFor();
  assert.equal(await chip.innerText(), '✕ det: model folder missing');
  assert.equal(await page.locator('.react-flow__node[data-id="det"] .block-failure').innerText(), '✕ model folder missing');
  await chip.click();
  await page.locator('.block.selected[data-kind="ai.detect"]').waitFor();
  await page.getByRole('button', { name: '▶ Run', exact: true }).waitFor();
});

test('draws a zone on a picture from the camera', async () => {
  await page.getByRole('searchbox', { name: 'Search nodes' }).fill('geofence');
  await page.keyboard.press('Enter');
  await node('zone1').waitFor();
  await inspector().getByRole('button', { name: '✎ Draw' }).click();
  const dialog = page.getByRole('dialog', { name: 'Polygon · zone1' });
  await dialog.getByAltText('Frame from test:1280x720').waitFor();
  assert.equal(JSON.parse(callsOf('grab_frame').at(-1).args.json).nodes.at(-1).id, 'zone1');
  assert.equal(callsOf('grab_frame').at(-1).args.node, 'zone1');
  await dialog.getByRole('button', { name: 'Clear' }).click();
  const stage = await dialog.getByTestId('shape-stage').boundingBox();
  const at = (fx, fy) => page.mouse.click(stage.x + fx * stage.width, stage.y + fy * stage.height);
  await at(0.1, 0.2);
  await at(0.9, 0.2);
  assert.equal(await dialog.getByText('A zone needs at least 3 corners (2 so far).').count(), 1);
  await at(0.9, 0.8);
  await at(0.1, 0.8);
  await page.screenshot({ path: join(process.env.ZORQ_E2E_OUT ?? dist, 'shell-shape.png') });
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  const field = inspector().locator('label.field', { hasText: 'Polygon' }).locator('input');
  const corners = (await field.inputValue()).split('; ').map((p) => p.split(',').map(Number));
  const wanted = [[0.1, 0.2], [0.9, 0.2], [0.9, 0.8], [0.1, 0.8]];
  assert.equal(corners.length, 4);
  corners.forEach(([x, y], i) => assert.ok(Math.abs(x - wanted[i][0]) < 0.01 && Math.abs(y - wanted[i][1]) < 0.01, `${x},${y}`));
});

test('saves a group as a chain and inserts it again as a new group', async () => {
  // The view followed the zone block out to where it was added.
  await page.getByRole('button', { name: 'Fit View' }).click();
  await node('cam').locator('.block-header').click();
  await node('det').locator('.block-header').click({ modifiers: ['Shift'] });
  await page.keyboard.press('Control+g');
  await inspector().getByRole('textbox', { name: 'Name' }).fill('Camera and detector');
  await inspector().getByRole('button', { name: '⭳ Save as a chain…' }).click();
  const item = page.locator('.palette-chain', { hasText: 'Camera and detector' });
  // The palette still holds the last search; chains show when their name matches it.
  assert.equal(await item.count(), 0);
  await page.getByRole('searchbox', { name: 'Search nodes' }).fill('detector');
  await item.waitFor();
  const saved = callsOf('chain_save').at(-1).args;
  assert.equal(saved.name, 'Camera and detector');
  assert.deepEqual(saved.fragment.nodes.map((n) => n.id), ['cam', 'det']);
  assert.equal(saved.fragment.edges.length, 1);
  assert.match(await item.innerText(), /2 blocks/);

  // Saving again under the same name asks first (the stand-in answers yes).
  await inspector().getByRole('button', { name: '⭳ Save as a chain…' }).click();
  const deadline = Date.now() + 5000;
  while (callsOf('chain_save').length < 2 && Date.now() < deadline) await page.waitForTimeout(50);
  assert.equal(callsOf('dialog_ask').at(-1).args.message, 'Replace the saved chain “Camera and detector”?');

  await item.locator('.palette-item').click();
  await node('cam2').waitFor();
  await node('det2').waitFor();
  await page.waitForSelector('.react-flow__edge[data-id="cam2.frames->det2.frames"]');
  await inspector().getByRole('heading', { name: 'Group' }).waitFor();
  assert.equal(await inspector().getByRole('textbox', { name: 'Name' }).inputValue(), 'Camera and detector');
  await page.screenshot({ path: join(process.env.ZORQ_E2E_OUT ?? dist, 'shell-chain.png') });

  await item.hover();
  await item.getByTitle('Delete the saved chain “Camera and detector”').click();
  await item.waitFor({ state: 'detached' });
  assert.equal(callsOf('dialog_ask').at(-1).args.message, 'Delete the saved chain “Camera and detector”? Projects that use its blocks keep them.');
});

test('raised no page errors', () => {
  assert.deepEqual(pageErrors, []);
});
