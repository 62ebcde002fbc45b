// The Kaggle Dataset block against the real studio and a stand-in hub (loopback HTTPS with its
// own certificate authority, trusted through the test host's setting): a run downloads and plays
// the served archive, then the block's picker lists the download and points the block at it.
// The program is ZORQ_STUDIO_TESTHOST; it is stopped by its pid.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, loadGraph, makeCertificates, studioHost, startStudio, openEditor, serveHttps, closeServer, endStudio, solidPngFile, workFolder } from './support.mjs';

const { program, unavailable } = studioHost();

let work;
let server;
let child;
let browser;
let page;
const asked = [];

before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-kaggle-e2e-');
  makeCertificates(work);
  const pictures = join(work, 'pictures');
  await mkdir(join(pictures, 'train'), { recursive: true });
  for (const [name, level] of [['a.png', 60], ['b.png', 180]]) {
    await writeFile(join(pictures, 'train', name), solidPngFile(64, 48, [level, level, level]));
  }
  execFileSync('python3', ['-c', 'import shutil,sys; shutil.make_archive(sys.argv[1], "zip", sys.argv[2])', join(work, 'parts'), pictures]);
  const archive = await readFile(join(work, 'parts.zip'));
  const view = { title: 'Shiny Parts', licenseName: 'CC0: Public Domain', totalBytes: archive.length, currentVersionNumber: 3 };
  server = await serveHttps(work, (req, res) => {
    asked.push(req.url);
    if (req.url === '/api/v1/datasets/view/acme/parts') res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(view));
    else if (req.url === '/api/v1/datasets/download/acme/parts?datasetVersionNumber=3') res.writeHead(200).end(archive);
    else res.writeHead(404).end();
  });

  child = startStudio(program, join(work, 'data'), {
    ZORQ_TEST_KAGGLE_API: `https://127.0.0.1:${server.address().port}/api/v1`,
    ZORQ_TEST_CA_FILE: join(work, 'ca.pem'),
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/zorq-no-bus',
  });
  ({ browser, page } = await openEditor(child));
});

after(async () => {
  await endStudio(browser, child, work);
  await closeServer(server);
});

const node = (id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const inspector = () => page.locator('.inspector');

const loadDocument = (doc) => loadGraph(page, doc);

test('a run downloads and plays the dataset; the picker then lists it and points the block at it', { skip: unavailable }, async () => {
  await loadDocument({
    version: 1,
    nodes: [{ id: 'kag', kind: 'source.kaggle', params: { dataset: 'acme/parts', loop: true, fps: 5 }, ui: { x: 0, y: 0, preview: true } }],
    edges: [],
  });
  await node('kag').locator('.block-header').click();
  const picker = inspector().locator('.kaggle-picker');
  await picker.getByText('None yet. Type a Kaggle dataset below; it is downloaded on the first run and then listed here.').waitFor({ timeout: 20000 });

  await page.getByRole('button', { name: '▶ Run', exact: true }).click();
  await node('kag').locator('.probed img').waitFor({ timeout: 30000 });
  await page.getByRole('button', { name: '■ Stop' }).click();
  await page.getByRole('button', { name: '▶ Run', exact: true }).waitFor();
  assert.deepEqual(asked, ['/api/v1/datasets/view/acme/parts', '/api/v1/datasets/download/acme/parts?datasetVersionNumber=3']);

  // A fresh document: the picker asks the back end again when it is shown.
  await loadDocument({ version: 1, nodes: [{ id: 'k2', kind: 'source.kaggle', params: {}, ui: { x: 0, y: 0 } }], edges: [] });
  await node('k2').locator('.block-header').click();
  const search = inspector().getByRole('searchbox', { name: 'Search downloaded datasets' });
  await search.waitFor({ timeout: 20000 });
  assert.equal(await search.getAttribute('placeholder'), 'Search 1 downloaded…');
  await search.fill('nothing');
  await inspector().getByText('Nothing downloaded matches "nothing".').waitFor();
  await search.fill('shiny PARTS');
  const option = inspector().getByRole('listbox', { name: 'Downloaded datasets' }).getByRole('option');
  await option.waitFor();
  assert.equal(await option.getAttribute('title'), 'Use acme/parts (v3) in this block');
  assert.match(await option.innerText(), /Shiny Parts[\s\S]*acme\/parts · v3[\s\S]*2 files · \d+ KB · CC0: Public Domain/);
  await page.screenshot({ path: join(E2E_OUT, 'kaggle-picker.png') });
  await option.click();
  await page.waitForFunction(() => document.querySelector('.kaggle-list [role="option"]')?.getAttribute('aria-selected') === 'true');
  const dataset = inspector().locator('label.field', { hasText: 'Dataset' }).locator('input').first();
  assert.equal(await dataset.inputValue(), 'acme/parts');
  const version = inspector().locator('label.field', { hasText: 'Version (0 = current)' }).locator('input');
  assert.equal(await version.inputValue(), '3');
});
