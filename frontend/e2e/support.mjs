// Serves a built editor on 127.0.0.1 and drives Debian's Chromium through playwright-core.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { cp, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { after, before } from 'node:test';
import { deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

/** Where the browser tests leave their screenshots. */
export const E2E_OUT = process.env.ZORQ_E2E_OUT ?? join(tmpdir(), 'zorq-frontend-e2e');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

/** Starts a static server for `root`; resolves to { url, close }. */
export async function serveDist(root) {
  const base = resolve(root);
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const rel = normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, '');
    const file = resolve(base, rel === '' ? 'index.html' : rel);
    if (file !== base && !file.startsWith(base + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

/** A headless Chromium with a fresh profile; close() removes the profile. */
export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'zorq-e2e-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 860 },
    acceptDownloads: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** An 8-bit RGB PNG file whose pixel at (x, y) is `colour(x, y)` ([r, g, b]). */
export function rgbPng(width, height, colour) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const raw = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) raw.set(colour(x, y), y * (1 + width * 3) + 1 + x * 3);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** An 8-bit PNG file, grey `grey(x, y)` at (x, y). */
export function greyPng(width, height, grey) {
  return rgbPng(width, height, (x, y) => {
    const g = grey(x, y);
    return [g, g, g];
  });
}

/** A PNG file of one colour: a stand-in for a camera picture. */
export function solidPngFile(width, height, [r, g, b]) {
  return rgbPng(width, height, () => [r, g, b]);
}

/** The same picture as a PNG data URL. */
export function solidPng(width, height, rgb) {
  return `data:image/png;base64,${solidPngFile(width, height, rgb).toString('base64')}`;
}

/**
 * The studio program that a back-end browser test starts, named by the environment variable
 * `variable` (ZORQ_STUDIO_TESTHOST or ZORQ_STUDIO), and why the test is skipped when it is
 * missing (false when it is there).
 */
export function studioHost(variable = 'ZORQ_STUDIO_TESTHOST') {
  const program = process.env[variable];
  const target = variable === 'ZORQ_STUDIO' ? 'zorq-studio' : 'zorq-studio-testhost';
  const unavailable = !program
    ? `${variable} is not set: name the built ${target} program to run this test`
    : !existsSync(program)
      ? `${program} does not exist: build the ${target} target first`
      : false;
  return { program, unavailable };
}

/**
 * The built editor served without a back end (preview mode) in a fresh browser, opened before
 * the tests of one file and closed after them. `ready` gets the page once the starter graph shows.
 */
export function previewSession(ready) {
  const session = {
    page: undefined,
    pageErrors: [],
    /** Every address the page asked for, from its first load on. */
    requests: [],
    url: undefined,
    async center(locator) {
      const box = await locator.boundingBox();
      assert.ok(box, 'element is on screen');
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    },
    async drag(from, to, steps = 12) {
      await session.page.mouse.move(from.x, from.y);
      await session.page.mouse.down();
      await session.page.mouse.move(to.x, to.y, { steps });
      await session.page.mouse.up();
    },
  };
  let server;
  let browser;
  before(async () => {
    await mkdir(E2E_OUT, { recursive: true });
    server = await serveDist(resolve(process.env.ZORQ_FRONTEND_DIST ?? 'dist'));
    browser = await launchBrowser();
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    page.on('pageerror', (e) => session.pageErrors.push(String(e)));
    page.on('request', (r) => session.requests.push(r.url()));
    session.url = server.url;
    await page.goto(server.url);
    await page.waitForSelector('.react-flow__node[data-id="det"]');
    session.page = page;
    ready?.(page);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return session;
}

/** A certificate authority and a server certificate for 127.0.0.1, made with the openssl program. */
export function makeCertificates(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=zorq e2e CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  execFileSync('sh', ['-c', 'printf "subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n" > ext.cnf'], { cwd: dir });
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'ext.cnf');
}

/** An HTTPS server on 127.0.0.1 with the certificate makeCertificates left in `dir`, listening. */
export async function serveHttps(dir, handler) {
  const server = createHttpsServer({ key: await readFile(join(dir, 'server.key')), cert: await readFile(join(dir, 'server.pem')) }, handler);
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return server;
}

/** The address a started studio prints ("ready: open …"); fails with its output when it ends
 * first or prints nothing in time. */
export function studioAddress(child, deadlineMs) {
  let output = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`zorq-studio printed no address within ${deadlineMs} ms:\n${output}`)), deadlineMs);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const found = /ready: open (\S+)/.exec(output);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
    child.stderr.on('data', (chunk) => (output += chunk));
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`zorq-studio ended with ${code} before it was ready:\n${output}`));
    });
  });
}

/** Ends a started studio by its pid: SIGTERM, then SIGKILL when it is still there after 15 s. */
export async function stopStudio(child) {
  if (!child || child.exitCode !== null) return;
  const ended = new Promise((ok) => child.once('exit', ok));
  process.kill(child.pid, 'SIGTERM');
  const late = setTimeout(() => child.exitCode === null && process.kill(child.pid, 'SIGKILL'), 15000);
  await ended;
  clearTimeout(late);
}

/**
 * The environment of a machine without uv, as Debian is: no folder of PATH that holds a `uv`
 * program, and none of the variables that would name one or an earlier training folder.
 */
export function withoutUv() {
  const path = (process.env.PATH ?? '').split(':').filter((dir) => dir !== '' && !existsSync(join(dir, 'uv')));
  return { PATH: path.join(':'), ZORQ_UV: undefined, ZORQ_TRAINING_DIR: undefined };
}

/** Makes the screenshot folder and a fresh work folder named from `prefix`; resolves to the latter. */
export async function workFolder(prefix) {
  await mkdir(E2E_OUT, { recursive: true });
  return mkdtemp(join(tmpdir(), prefix));
}

/** Starts the studio without a window on a free port, with `dataDir` as its data folder. */
export function startStudio(program, dataDir, env = {}) {
  const child = spawn(program, ['--no-window', '--port', '0'], {
    env: { ...process.env, ZORQ_DATA_DIR: dataDir, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  return child;
}

/**
 * Opens the started studio's editor in a fresh browser once its first block shows; the page's
 * errors from its first load on go into `pageErrors` when one is given.
 */
export async function openEditor(child, pageErrors) {
  const address = await studioAddress(child, 30000);
  const browser = await launchBrowser();
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  if (pageErrors) page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(address);
  await page.locator('.react-flow__node').first().waitFor();
  return { browser, page };
}

/** One command through the studio's own IPC, as the editor sends it, on a stream of its own;
 * resolves to the command's result and fails with its refusal. */
export function invokeCommand(page, command, args) {
  return page.evaluate(
    async ([command, args]) => {
      const token = decodeURIComponent(/(?:^|; )zorq_token=([^;]*)/.exec(document.cookie)[1]);
      const client = `e2e-${command}`;
      const stream = new EventSource(`/events?client=${client}`, { withCredentials: true });
      try {
        await new Promise((opened, failed) => {
          stream.onopen = opened;
          stream.onerror = () => failed(new Error('the event stream did not open'));
        });
        const reply = new Promise((got) => stream.addEventListener('reply', (ev) => got(JSON.parse(ev.data))));
        const headers = { 'Content-Type': 'application/json', 'X-Zorq-Token': token };
        await fetch(`/ipc/${command}`, { method: 'POST', credentials: 'same-origin', headers, body: JSON.stringify({ id: 1, client, args }) });
        const answer = await reply;
        if (answer.ok !== true) throw new Error(`${command} was refused: ${JSON.stringify(answer)}`);
        return answer.result;
      } finally {
        stream.close();
      }
    },
    [command, args],
  );
}

/** Replaces the editor's graph with `doc` through the graph-text dialog. */
/** The blocks on the page's canvas, by id: their boxes on screen. */
export const blockBoxesOn = (page) =>
  page.$$eval('.react-flow__node', (els) => Object.fromEntries(els.map((e) => [e.dataset.id, e.getBoundingClientRect().toJSON()])));

const touching = (a, b, gap = 0) => a.left - gap < b.right && b.left - gap < a.right && a.top - gap < b.bottom && b.top - gap < a.bottom;

/** Fails naming the first two blocks that cover each other (or come closer than `gap` px). */
export function assertApart(boxes, what, gap = 0) {
  const ids = Object.keys(boxes);
  for (let i = 0; i < ids.length; i++)
    for (let j = i + 1; j < ids.length; j++)
      assert.ok(!touching(boxes[ids[i]], boxes[ids[j]], gap), `${ids[i]} and ${ids[j]} overlap ${what}: ${JSON.stringify([boxes[ids[i]], boxes[ids[j]]])}`);
}

export async function loadGraph(page, doc) {
  await page.getByRole('button', { name: '{ }' }).click();
  await page.getByRole('textbox', { name: 'Graph JSON' }).fill(JSON.stringify(doc));
  await page.getByRole('button', { name: 'Load', exact: true }).click();
}

/**
 * A dataset folder as Collect Dataset writes it, with the classes `classes`. Each picture, oldest
 * first, is { id, file (its bytes), ext (default png), width, height } plus any label fields
 * that differ from an unreviewed picture without boxes.
 */
export async function writeDatasetFolder(dir, classes, pictures) {
  await mkdir(join(dir, 'images'), { recursive: true });
  await mkdir(join(dir, 'labels'), { recursive: true });
  const manifest = { format: 'zorq-dataset', version: 1, created: '2026-01-01T00:00:00Z', classes };
  await writeFile(join(dir, 'dataset.json'), JSON.stringify(manifest, null, 2));
  for (const [i, { id, file, ext = 'png', width, height, ...fields }] of pictures.entries()) {
    const image = `images/${id}.${ext}`;
    await writeFile(join(dir, image), file);
    const record = {
      image, width, height, source: 'cam', frame: i, video_s: null, time: `2026-01-01T00:00:${String(i).padStart(2, '0')}Z`,
      node: 'collect', reason: 'every', boxes: [], reviewed: false, verdict: null, ...fields,
    };
    await writeFile(join(dir, 'labels', `${id}.json`), JSON.stringify(record, null, 2));
  }
}

/** Opens the picture browser of the Collect Dataset block `id`; returns its dialog. */
export async function openDatasetBrowser(page, id) {
  await page.locator(`.react-flow__node[data-id="${id}"] .block-header`).click();
  await page.getByRole('button', { name: '▦ Browse pictures' }).click();
  return page.getByRole('dialog', { name: `Dataset · ${id}` });
}

/** Opens the folder training of the Anomaly Detection block `id`; returns its dialog. */
export async function openFolderTraining(page, id) {
  await page.locator(`.react-flow__node[data-id="${id}"] .block-header`).click();
  await page.getByRole('button', { name: '⚙ Train from a folder…' }).click();
  return page.getByRole('dialog', { name: 'Train from a folder of good pictures' });
}

/** The built-in backbone the build made beside the program, installed in a data folder. */
export async function installBuiltinBackbone(program, dataDir) {
  const name = join('models', 'anomaly-resnet18');
  await cp(join(dirname(program), name), join(dataDir, name), { recursive: true });
}

/** Closes a stand-in server the test started, if it got that far. */
export function closeServer(server) {
  return new Promise((ok) => (server ? server.close(ok) : ok()));
}

/** Closes the browser, stops the studio and removes the test's folder. */
export async function endStudio(browser, child, folder) {
  await browser?.close();
  await stopStudio(child);
  if (folder) await rm(folder, { recursive: true, force: true });
}
