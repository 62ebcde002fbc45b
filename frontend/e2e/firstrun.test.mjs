// The first screen of a fresh data folder against the real studio, offline (the online model
// catalog's loopback address answers nothing): the starter graph's Detect block names a model
// this build cannot download, so the block, the top bar, the inspector and the Models dialog say
// so and offer no install, and Run ends with the same plain sentence. ZORQ_STUDIO_TESTHOST names
// the program; it is stopped by its pid.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, endStudio, openEditor, startStudio, studioHost, workFolder } from './support.mjs';

const { program, unavailable } = studioHost();

const CANNOT =
  "No model yet: RF-DETR Small can't be downloaded in this build. Choose a model folder of your own (model.onnx with its model.json), " +
  'or start from another graph with New';

let work;
let child;
let browser;
let page;
const pageErrors = [];

/** A loopback port that was free a moment ago: nothing answers there. */
async function deadPort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-firstrun-e2e-');
  child = startStudio(program, join(work, 'data'), {
    ZORQ_TEST_MODEL_CATALOG: `http://127.0.0.1:${await deadPort()}/catalog.json`,
  });
  ({ browser, page } = await openEditor(child, pageErrors));
  await page.waitForSelector('.react-flow__node[data-id="det"]');
});

after(async () => {
  await endStudio(browser, child, work);
});

test("the first screen says the starter's model cannot be had and what to do instead", { skip: unavailable }, async () => {
  const line = page.locator('.react-flow__node[data-id="det"] .block-warning');
  await line.waitFor({ timeout: 20000 });
  assert.equal(await line.innerText(), "⚠ No model yet (can't be downloaded) · select to fix");
  assert.equal(await line.getAttribute('title'), CANNOT);

  const chip = page.locator('header button.status.warn');
  await chip.waitFor();
  assert.equal(await chip.getAttribute('title'), CANNOT);
  assert.equal(await chip.innerText(), `⚠ det: ${CANNOT}`);
  await page.screenshot({ path: join(E2E_OUT, 'firstrun-start.png') });

  // The chip leads to the block, whose inspector offers no install that can only fail.
  await chip.click();
  const panel = page.locator('.model-panel');
  await panel.getByText(`⚠ ${CANNOT}`).waitFor();
  await panel.getByText("Can't be downloaded in this build: choose a model folder of your own.").waitFor();
  assert.equal(await panel.getByRole('button', { name: /Install/ }).count(), 0);
});

test('the Models dialog lists the unpublished model without an Install button', { skip: unavailable }, async () => {
  await page.getByRole('button', { name: '⬇ Models' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Offline: showing the models this version of ZORQ knows about.').waitFor({ timeout: 30000 });
  const row = dialog.locator('.models-list > *', { hasText: 'RF-DETR Small' });
  await row.getByText('For the Detect block · Apache-2.0 · not published yet').waitFor();
  await row.getByText("Can't be downloaded in this build: choose a model folder of your own.").waitFor();
  assert.equal(await row.getByRole('button').count(), 0);
  await page.screenshot({ path: join(E2E_OUT, 'firstrun-models.png') });
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('Run ends with the same plain sentence, naming the block', { skip: unavailable }, async () => {
  await page.getByRole('button', { name: '▶ Run', exact: true }).click();
  const failed = page.locator('header button.status.err');
  await failed.waitFor({ timeout: 30000 });
  assert.equal(await failed.innerText(), `✕ det: ${CANNOT.replace('No model yet', 'no model yet')}`);
  await page.locator('header button.run').waitFor();
});

test('raised no page errors', { skip: unavailable }, () => {
  assert.deepEqual(pageErrors, []);
});
