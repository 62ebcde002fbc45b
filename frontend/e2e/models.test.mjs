// The model panel and the Models dialog against the real back end, whose model catalog comes
// from a loopback HTTPS server of this test (its own certificate authority, trusted through the
// test host's setting). ZORQ_STUDIO_TESTHOST names the program; it is stopped by its pid.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, makeCertificates, studioHost, startStudio, openEditor, serveHttps, loadGraph, closeServer, endStudio, workFolder } from './support.mjs';

const { program, unavailable } = studioHost();

let work;
let server;
let child;
let browser;
let page;
const archiveGets = [];



before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-models-e2e-');
  makeCertificates(work);
  const archivePath = join(work, 'parts-1.zip');
  execFileSync('python3', [
    '-c',
    'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED)\n' +
      'z.writestr("model.json", \'{"family": "classifier", "variant": "parts"}\')\nz.writestr("model.onnx", b"\\0" * 4096)\nz.close()',
    archivePath,
  ]);
  const archive = await readFile(archivePath);

  server = await serveHttps(work, (req, res) => {
    const { port } = server.address();
    if (req.url === '/catalog.json') {
      const catalog = {
        version: 1,
        base_url: `https://127.0.0.1:${port}/`,
        models: [
          {
            id: 'parts',
            title: 'Parts Classifier',
            block: 'ai.classify',
            description: 'Sorts parts into good and bad',
            license: 'Apache-2.0',
            version: '1',
            file: 'parts-1.zip',
            size: archive.length,
            unpacked: 8192,
            sha256: createHash('sha256').update(archive).digest('hex'),
          },
        ],
      };
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(catalog));
    } else if (req.url === '/parts-1.zip') {
      archiveGets.push(req.headers.range ?? null);
      res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': archive.length }).end(archive);
    } else {
      res.writeHead(404).end();
    }
  });

  const data = join(work, 'data');
  child = startStudio(program, data, {
    ZORQ_TEST_MODEL_CATALOG: `https://127.0.0.1:${server.address().port}/catalog.json`,
    ZORQ_TEST_CA_FILE: join(work, 'ca.pem'),
  });
  ({ browser, page } = await openEditor(child));
  await page.waitForSelector('.react-flow__node[data-id="det"]');
  await page.waitForFunction(() => !document.querySelector('button.run')?.hasAttribute('disabled'));
});

after(async () => {
  await endStudio(browser, child, work);
  await closeServer(server);
});

const modelsDialog = () => page.getByRole('dialog', { name: 'Models' });
const catalogRow = () => modelsDialog().locator('.models-list > *', { hasText: 'Parts Classifier' });

test('installs a catalog model in the Models dialog and removes it again', { skip: unavailable }, async () => {
  await page.getByRole('button', { name: '⬇ Models' }).click();
  const row = catalogRow();
  await row.getByText('For the Classify block · Apache-2.0 · 1 KB download').waitFor({ timeout: 20000 });
  assert.equal(await modelsDialog().getByText(/^Offline/).count(), 0, 'the catalog came from the test server');
  await modelsDialog().getByText('None installed').waitFor();
  await row.getByRole('button', { name: '⬇ Install · 1 KB' }).click();
  await row.getByText(/· installed \(v1, \d+ KB\)$/).waitFor({ timeout: 30000 });
  assert.deepEqual(archiveGets, [null], 'the archive is fetched once, whole');
  assert.match(await modelsDialog().locator('.dialog-actions .spacer').innerText(), /^1 installed · \d+ KB$/);
  await page.screenshot({ path: join(E2E_OUT, 'models-dialog.png') });

  await row.getByRole('button', { name: 'Remove…' }).click();
  await modelsDialog().getByText("Removing can't be undone; blocks that use it ask to install it again.").waitFor();
  await row.getByRole('button', { name: /^Remove \d+ KB$/ }).click();
  await row.getByRole('button', { name: '⬇ Install · 1 KB' }).waitFor({ timeout: 20000 });
  await modelsDialog().getByText('None installed').waitFor();
  await modelsDialog().getByRole('button', { name: 'Close' }).click();
});

test('installs the model a Classify block lacks from its model panel', { skip: unavailable }, async (t) => {
  if ((await page.locator('.palette-item[data-kind="ai.classify"]').count()) === 0) {
    t.skip("the back end's registry has no ai.classify yet");
    return;
  }
  const doc = { version: 1, nodes: [{ id: 'sort', kind: 'ai.classify', params: { model: 'models/parts' }, ui: { x: 0, y: 0 } }], edges: [] };
  await loadGraph(page, doc);
  await page.locator('.react-flow__node[data-id="sort"] .block-header').click();
  const panel = page.locator('.inspector .model-panel');
  await panel.locator('.model-problem', { hasText: /models.parts/ }).waitFor({ timeout: 20000 });
  await panel.getByRole('button', { name: '⬇ Install · 1 KB' }).click();
  await panel.getByText('✓ classifier · parts').waitFor({ timeout: 30000 });
  assert.equal(await panel.locator('.model-problem').count(), 0);
  await page.screenshot({ path: join(E2E_OUT, 'models-panel.png') });
});
