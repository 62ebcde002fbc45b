// Unsaved work across tabs and studio restarts, against the real studio without a window: a
// second tab of the same work is told it is open elsewhere and never offered to discard it; when
// the studio ends the page says so at once, and a studio started again on another port offers
// the work back. ZORQ_STUDIO_TESTHOST names the program; it is stopped by its pid.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, endStudio, launchBrowser, loadGraph, startStudio, stopStudio, studioAddress, studioHost, workFolder } from './support.mjs';

const { program, unavailable } = studioHost();

let work;
let child;
let browser;
let address;

const WORK = { version: 1, nodes: [{ id: 'mine', kind: 'out.preview', params: {}, ui: { x: 40, y: 40 } }], edges: [] };

async function openPage(at) {
  const page = await browser.context.newPage();
  await page.goto(at);
  await page.locator('.react-flow__node').first().waitFor();
  return page;
}

/** Polls `read` until it gives something `ok` accepts, for at most 15 s. */
async function until(what, read, ok) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const value = await read().catch(() => undefined);
    if (ok(value)) return value;
    if (Date.now() > deadline) assert.fail(`${what} never came: ${JSON.stringify(value)}`);
    await new Promise((r) => setImmediate(r));
  }
}

before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-tabs-e2e-');
  child = startStudio(program, join(work, 'data'));
  address = await studioAddress(child, 30000);
  browser = await launchBrowser();
});

after(() => endStudio(browser, child, work));

let first;

test('a second tab says the work is open in the first one and offers no Discard', { skip: unavailable }, async () => {
  first = await openPage(address);
  await loadGraph(first, WORK);
  const recorded = () => first.evaluate(() => localStorage.getItem('zorq.autosave'));
  const record = await until('the autosave record', recorded, (text) => typeof text === 'string' && text.includes('mine'));

  const second = await openPage(address);
  const notice = second.getByRole('alert').filter({ hasText: 'Unsaved work' });
  await notice.getByText(/is open in another tab/).waitFor();
  assert.equal(await notice.getByRole('button', { name: 'Discard' }).count(), 0);
  await notice.getByRole('button', { name: 'Leave it there' }).click();
  await notice.waitFor({ state: 'detached' });
  assert.equal(await recorded(), record, 'the first tab’s record was touched');
  await second.close();
});

test('a studio that ends is shown at once, and one started on another port offers the work back', { skip: unavailable }, async () => {
  const data = join(work, 'data');
  await until('the copy in the data folder', () => readFile(join(data, 'autosave.json'), 'utf8'), (text) => typeof text === 'string' && text.includes('mine'));
  await stopStudio(child);
  const gone = first.getByRole('alert').filter({ hasText: 'not answering' });
  await gone.waitFor({ timeout: 5000 });
  await first.getByRole('button', { name: '▶ Run' }).click();
  const status = first.locator('.status.err');
  await status.waitFor();
  assert.doesNotMatch(await status.innerText(), /Failed to fetch/);
  await first.screenshot({ path: join(E2E_OUT, 'studio-gone.png') });

  child = startStudio(program, data);
  const again = await openPage(await studioAddress(child, 30000));
  const offer = again.getByRole('alert').filter({ hasText: 'was found' });
  await offer.getByRole('button', { name: 'Restore' }).click();
  await again.locator('.react-flow__node[data-id="mine"]').waitFor();
});
