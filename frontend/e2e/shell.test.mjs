// The built editor against a stand-in of the shell's local server: launch secret, POST commands,
// one event stream carrying replies and run events.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, resolve, sep } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser } from './support.mjs';

const dist = resolve(process.env.ZORQ_FRONTEND_DIST ?? 'dist');
const SECRET = 'e2e-secret';
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

const calls = [];
const streams = new Map();
let registry;

function send(client, name, data) {
  streams.get(client)?.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
}
const runEvent = (client, payload) => send(client, 'zorq', { event: 'zorq://run', payload });

const commands = {
  data_move_status: () => null,
  node_registry: () => registry,
  chains_list: () => [],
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
    else send(client, 'reply', { id, ok: true, result: command(args, client) });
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

test('ends the run on its stopped event and focuses the failing block from the chip', async () => {
  await page.getByRole('button', { name: '■ Stop' }).click();
  const chip = page.locator('button.status.err');
  await chip.waitFor();
  assert.equal(await chip.innerText(), '✕ det: model folder missing');
  assert.equal(await page.locator('.react-flow__node[data-id="det"] .block-failure').innerText(), '✕ model folder missing');
  await chip.click();
  await page.locator('.block.selected[data-kind="ai.detect"]').waitFor();
  await page.getByRole('button', { name: '▶ Run' }).waitFor();
});

test('raised no page errors', () => {
  assert.deepEqual(pageErrors, []);
});
