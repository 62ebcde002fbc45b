// The settings, About, GPU chip and update banner against the real studio: release files come
// from a loopback HTTPS server of this test (its own certificate authority, trusted through the
// test host's setting), and a fake `nvidia-smi` first on PATH reports a GPU. The program is
// ZORQ_STUDIO_TESTHOST; it is stopped by its pid.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_OUT, makeCertificates, studioHost, startStudio, openEditor, serveHttps, closeServer, endStudio, workFolder } from './support.mjs';

const { program, unavailable } = studioHost();

let work;
let server;
let child;
let browser;
let page;
let data;


before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-system-e2e-');
  makeCertificates(work);
  const release = {
    version: '9.0.0',
    notes: 'Faster pictures',
    pub_date: '2026-03-01T08:05:00Z',
    platforms: { 'linux-x86_64': { url: 'https://127.0.0.1:1/pkg', signature: 'c2ln' } },
  };
  server = await serveHttps(work, (req, res) => {
    if (req.url === '/latest.json') res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(release));
    else res.writeHead(404).end();
  });

  const bin = join(work, 'bin');
  await mkdir(bin);
  await writeFile(join(bin, 'nvidia-smi'), '#!/bin/sh\necho "NVIDIA Test GPU, 8.6"\n');
  await chmod(join(bin, 'nvidia-smi'), 0o755);

  data = join(work, 'data');
  child = startStudio(program, data, {
    PATH: `${bin}:${process.env.PATH}`,
    ZORQ_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${server.address().port}/latest.json`,
    ZORQ_TEST_CA_FILE: join(work, 'ca.pem'),
  });
  ({ browser, page } = await openEditor(child));
});

after(async () => {
  await endStudio(browser, child, work);
  await closeServer(server);
});

test('the GPU chip, update banner, About and Settings views read the real back end', { skip: unavailable }, async () => {
  const chip = page.locator('button.gpu-chip');
  await chip.waitFor({ timeout: 20000 });
  // The built-in pack carries no checksums yet: the GPU is named, no install is offered.
  assert.equal(await chip.innerText(), 'CPU only');
  assert.equal(await chip.getAttribute('title'), "NVIDIA Test GPU found, but this build of ZORQ can't install NVIDIA acceleration; ZORQ runs on the CPU");
  assert.equal(await chip.isDisabled(), true);

  const banner = page.locator('.update-banner');
  await banner.waitFor({ timeout: 20000 });
  assert.match(await banner.innerText(), /Version 9\.0\.0 is available\. You have 0\.2\.7\./);
  await banner.getByRole('button', { name: "What's new" }).click();
  await banner.getByText('Faster pictures').waitFor();
  await page.screenshot({ path: join(E2E_OUT, 'system-banner.png') });
  // The offered package's address does not answer: the install's refusal shows under the line.
  await banner.getByRole('button', { name: 'Update now' }).click();
  await banner.locator('.error-text').waitFor({ timeout: 30000 });
  await banner.getByRole('button', { name: 'Later' }).click();
  await banner.waitFor({ state: 'detached' });

  await page.getByRole('button', { name: 'About' }).click();
  const about = page.getByRole('dialog', { name: 'About' });
  await about.locator('h2 .muted', { hasText: '0.2.7' }).waitFor();
  await about.getByRole('combobox').selectOption('never');
  await about.getByText(/^Logs: /).waitFor();
  await about.getByRole('button', { name: 'Close' }).click();
  const settingsFile = JSON.parse(await readFile(join(data, 'settings.json'), 'utf8'));
  assert.equal(JSON.stringify(settingsFile).includes('never'), true, 'the consent was stored');

  await page.getByRole('button', { name: 'Settings' }).click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.getByText(data, { exact: true }).waitFor();
  await page.screenshot({ path: join(E2E_OUT, 'system-settings.png') });
  await settings.getByRole('button', { name: 'Close' }).click();
});
