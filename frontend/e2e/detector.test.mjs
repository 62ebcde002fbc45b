// The detector training panel against the real back end. Real training needs an NVIDIA GPU, so
// the studio runs with a stand-in nvidia-smi on its PATH: one that finds no GPU (the refusal),
// and one that names a GPU, with a prepared training environment whose python is a stand-in
// speaking the training tool's progress protocol and honouring its stop file.
// ZORQ_STUDIO_TESTHOST names the program; each studio is stopped by its pid.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chmod, copyFile, cp, link, mkdir, rm, symlink, writeFile } from 'node:fs/promises';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { E2E_OUT, launchBrowser, solidPngFile, startStudio as startStudioProgram, stopStudio, studioAddress, studioHost, loadGraph, openDatasetBrowser, writeDatasetFolder, workFolder } from './support.mjs';

const { program, unavailable } = studioHost();

let work;
let browser;
const studios = [];

/** 12 reviewed pictures with scratches (30 boxes) and one dent, and 2 not reviewed. */
function writeDataset(dir) {
  const pictures = Array.from({ length: 14 }, (_, i) => {
    const boxes = [];
    if (i < 12) {
      const scratches = i < 6 ? 3 : 2;
      for (let k = 0; k < scratches; k++) boxes.push({ label: 'scratch', x1: 10 + 40 * k, y1: 10, x2: 40 + 40 * k, y2: 40 });
      if (i === 0) boxes.push({ label: 'dent', x1: 20, y1: 60, x2: 60, y2: 100 });
    }
    const id = `p${String(i).padStart(2, '0')}`;
    return { id, file: solidPngFile(160, 120, [10 * i, 120, 200]), width: 160, height: 120, boxes, reviewed: i < 12 };
  });
  return writeDatasetFolder(dir, ['scratch', 'dent'], pictures);
}

/** A folder with an nvidia-smi that names a GPU, or that finds none. */
async function gpuTool(dir, found) {
  await mkdir(dir, { recursive: true });
  const body = found ? "#!/bin/sh\necho 'Stand-in RTX 4000, 8.9'\n" : "#!/bin/sh\necho 'NVIDIA-SMI has failed' >&2\nexit 9\n";
  await writeFile(join(dir, 'nvidia-smi'), body);
  await chmod(join(dir, 'nvidia-smi'), 0o755);
  return dir;
}

// The training tool's stand-in: one epoch, then waits (bounded) for the stop file.
const STAND_IN_PYTHON = `#!/usr/bin/python3
import json, os, sys, time
args = sys.argv[1:]
def arg(name):
    return args[args.index(name) + 1]
out, work, epochs = arg("--out"), arg("--work"), int(arg("--epochs"))
os.makedirs(work, exist_ok=True)
stop = os.path.join(work, "stop")
def say(**event):
    print(json.dumps(event), flush=True)
say(event="loading")
say(event="setup", classes=["scratch", "dent"], device="cuda:0")
say(event="epoch_start", epoch=1, epochs=epochs, steps=4)
for s in range(1, 5):
    say(event="step", epoch=1, epochs=epochs, step=s, steps=4, loss=1.0, elapsed=float(s))
say(event="epoch", epoch=1, epochs=epochs, map50=0.42, map=0.21, loss=0.9, elapsed=4.0)
say(event="epoch_start", epoch=2, epochs=epochs, steps=4)
deadline = time.time() + 120
while not os.path.exists(stop) and time.time() < deadline:
    time.sleep(0.05)
say(event="stopping")
say(event="exporting")
os.makedirs(out, exist_ok=True)
open(os.path.join(out, "model.onnx"), "wb").close()
say(event="done", out=out, classes=["scratch", "dent"], resolution=560, stopped=True)
`;

/** A training environment that counts as installed, with the stand-in as its python. */
async function trainingEnv(dir) {
  await mkdir(join(dir, 'env', 'bin'), { recursive: true });
  await writeFile(join(dir, 'env', 'bin', 'python'), STAND_IN_PYTHON);
  await chmod(join(dir, 'env', 'bin', 'python'), 0o755);
  await copyFile(join(dirname(program), 'training', 'uv.lock'), join(dir, 'installed.lock'));
  return dir;
}

/**
 * The program in an installation of its own whose tools folder has a detector training script
 * (the built one ships none); its other resources are the build's.
 */
async function installationWithDetectorScript(dir) {
  const built = dirname(program);
  await mkdir(dir, { recursive: true });
  for (const name of [basename(program), 'zorq-child-guard']) {
    // The program finds its resources beside the path it was started from.
    await link(join(built, name), join(dir, name)).catch(async () => {
      await copyFile(join(built, name), join(dir, name));
      await chmod(join(dir, name), 0o755);
    });
  }
  await symlink(join(built, 'models'), join(dir, 'models'));
  await cp(join(built, 'training'), join(dir, 'training'), { recursive: true });
  const script = fileURLToPath(new URL('../../tests/training/fixtures/train_detector.py', import.meta.url));
  await copyFile(script, join(dir, 'training', 'train_detector.py'));
  return join(dir, basename(program));
}

async function startStudio(name, env, exe = program) {
  const child = startStudioProgram(exe, join(work, name), env);
  studios.push(child);
  const address = await studioAddress(child, 30000);
  const page = await browser.context.newPage();
  await page.goto(address);
  await page.locator('.react-flow__node').first().waitFor();
  const doc = { version: 1, nodes: [{ id: 'col', kind: 'out.dataset', params: { folder: join(work, 'set') }, ui: { x: 0, y: 0 } }], edges: [] };
  await loadGraph(page, doc);
  const dataset = await openDatasetBrowser(page, 'col');
  await dataset.getByText('14 pictures').waitFor({ timeout: 20000 });
  await dataset.getByRole('button', { name: 'Train detector…' }).click();
  await dataset.getByRole('heading', { name: 'Train a detector' }).waitFor();
  return { child, page, dataset };
}

before(async () => {
  if (unavailable) return;
  work = await workFolder('zorq-detector-e2e-');
  await writeDataset(join(work, 'set'));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const child of studios) await stopStudio(child);
  if (work) await rm(work, { recursive: true, force: true });
});

test('without a GPU the panel counts the boxes and shows why it cannot train', { skip: unavailable }, async () => {
  const bin = await gpuTool(join(work, 'no-gpu'), false);
  const { child, page, dataset } = await startStudio('data-none', { PATH: `${bin}:/usr/bin:/bin` });
  await dataset.getByText('Training a detector needs an NVIDIA GPU (none was found)').waitFor({ timeout: 20000 });
  // The environment is not installed here: the button says it downloads first, and stays off.
  assert.equal(await dataset.getByRole('button', { name: 'Download (3 GB) and train', exact: true }).isDisabled(), true);
  const rows = await dataset.locator('table.train-classes tr').allInnerTexts();
  assert.deepEqual(rows.map((r) => r.replace(/\s+/g, ' ').trim()), ['Pictures 12', 'scratch 30 boxes', 'dent 1 box']);
  await dataset.getByText(/2 not reviewed yet are left out\./).waitFor();
  // With a blocking problem the few-examples advice stays away.
  assert.equal(await dataset.getByText(/^Few examples of/).count(), 0);
  await page.screenshot({ path: join(E2E_OUT, 'detector-no-gpu.png') });
  await page.close();
  await stopStudio(child);
});

test('with a GPU an installation without the detector script says so before any download', { skip: unavailable }, async () => {
  const bin = await gpuTool(join(work, 'gpu'), true);
  const { child, page, dataset } = await startStudio('data-no-script', { PATH: `${bin}:/usr/bin:/bin` });
  await dataset.getByText('this installation has no detector training script').waitFor({ timeout: 20000 });
  assert.equal(await dataset.getByRole('button', { name: 'Download (3 GB) and train', exact: true }).isDisabled(), true);
  await page.close();
  await stopStudio(child);
});

test('trains with live progress and curves, stops midway and offers the saved model', { skip: unavailable }, async () => {
  const bin = await gpuTool(join(work, 'gpu'), true);
  const env = await trainingEnv(join(work, 'training'));
  const installed = await installationWithDetectorScript(join(work, 'install'));
  const { page, dataset } = await startStudio('data-gpu', { PATH: `${bin}:/usr/bin:/bin`, ZORQ_TRAINING_DIR: env }, installed);
  await dataset.getByText(/^Few examples of scratch, dent: the detector will miss many of them\./).waitFor({ timeout: 20000 });
  const train = dataset.getByRole('button', { name: 'Train', exact: true });
  await train.waitFor();
  assert.equal(await train.isEnabled(), true);
  assert.equal(await dataset.getByRole('textbox', { name: 'Save the model in' }).inputValue(), 'models/set-detector');
  const model = join(work, 'detector');
  await dataset.getByRole('textbox', { name: 'Save the model in' }).fill(model);
  await dataset.getByRole('spinbutton', { name: 'Epochs' }).fill('3');
  await train.click();
  await dataset.getByText('Training · epoch 2 of 3 · finds 42% of objects so far · about 8 s left (less if it stops early)').waitFor({ timeout: 60000 });
  await dataset.getByRole('img', { name: 'mAP50 by epoch' }).waitFor();
  assert.equal(await dataset.getByRole('button', { name: '← All pictures' }).isDisabled(), true);
  // Escape does not take the running training out of view.
  await page.keyboard.press('Escape');
  await page.screenshot({ path: join(E2E_OUT, 'detector-training.png') });
  assert.equal(await dataset.getByRole('heading', { name: 'Train a detector' }).count(), 1);
  await dataset.getByRole('button', { name: 'Stop' }).click();
  const result = dataset.locator('.train-result');
  await result.waitFor({ timeout: 60000 });
  assert.match(
    (await result.locator('p').first().innerText()).replace(/\s+/g, ' '),
    /^Stopped; the best model so far is saved\. On \d+ held-back pictures it found 42% of the objects with a well-placed box \(mAP@50; stricter mAP@50:95 21%\)\. Trained on \d+ pictures for 1 epoch in \d+ s\.$/,
  );
  await result.getByText(model).waitFor();
  assert.ok(existsSync(join(model, 'model.onnx')), 'the stopped model was moved into place');
  await dataset.getByRole('button', { name: 'Train again' }).waitFor();
  await result.getByRole('button', { name: 'Add Detect to the graph' }).click();
  await dataset.waitFor({ state: 'detached' });
  await page.locator('.react-flow__node[data-id="detect1"]').waitFor();
});
