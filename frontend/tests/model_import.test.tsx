// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiClient } from '../src/client/client';
import { ModelImportDialog } from '../src/models/ModelImportDialog';
import type { HubModel } from '../src/models/records';
import { ModelCatalogStore, ModelStoreContext } from '../src/models/store';
import { deferred, fakeBridge, reject } from './fakes';

afterEach(cleanup);

const MB = 2 ** 20;

const HUB: HubModel = {
  repo: 'Owner/My_Model.ONNX',
  revision: '0123456789abcdef0123456789abcdef01234567',
  task: 'image-classification',
  license: null,
  license_warning: 'The licence forbids commercial use',
  gated: true,
  signed_in: false,
  problem: null,
  files: [
    { path: 'onnx/model.onnx', size: 3 * MB, sha256: 'ab'.repeat(32), data: [{ size: 2 * MB }] },
    { path: 'onnx/model_int8.onnx', size: 1 * MB, sha256: null },
  ],
  classes: ['good', 'bad'],
  resolution: null,
  mean: [0.5, 0.5, 0.5],
  std: [0.5, 0.5, 0.5],
};

function open(mode: 'hub' | 'file', answers: Record<string, (args: unknown) => unknown>) {
  const fake = fakeBridge({ model_catalog: () => ({ online: true, models: [], imported: [] }), ...answers });
  const store = new ModelCatalogStore(new ApiClient(fake.bridge));
  const onBack = vi.fn();
  render(
    <ModelStoreContext.Provider value={store}>
      <ModelImportDialog mode={mode} onBack={onBack} />
    </ModelStoreContext.Provider>,
  );
  return { ...fake, onBack };
}

const lookUp = async (text: string) => {
  fireEvent.change(screen.getByLabelText('Hugging Face model'), { target: { value: text } });
  fireEvent.keyDown(screen.getByLabelText('Hugging Face model'), { key: 'Enter' });
};

describe('import from the hub', () => {
  it('looks a repository up and fills the form from its first file', async () => {
    const { calls } = open('hub', { hub_look: () => HUB });
    expect((screen.getByRole('button', { name: 'Look up' }) as HTMLButtonElement).disabled).toBe(true);
    await lookUp(' owner/My_Model.ONNX ');
    await screen.findByText(/Owner\/My_Model\.ONNX @ 0123456/);
    expect(calls).toContainEqual(['hub_look', { repo: 'owner/My_Model.ONNX' }]);
    screen.getByText(/· image-classification · licence not stated/);
    screen.getByText('⚠ The licence forbids commercial use');
    screen.getByText(/^⚠ This model is gated: /);
    screen.getByText('onnx/model.onnx · 5 MB');
    screen.getByText('onnx/model_int8.onnx · 1 MB · no checksum');
    expect((screen.getByLabelText('Folder') as HTMLInputElement).value).toBe('my_model');
    expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('Owner/My_Model.ONNX');
    expect((screen.getByLabelText('Picture size') as HTMLInputElement).value).toBe('224');
    expect((screen.getByLabelText('Normalise') as HTMLSelectElement).value).toBe('half');
    screen.getByText('2 class names · one per line, in the order of the model\'s scores');
    screen.getByRole('button', { name: '⬇ Download and import · 5 MB' });
  });

  it('shows a problem of the repository instead of the form', async () => {
    open('hub', { hub_look: () => ({ ...HUB, problem: 'owner/x has no ONNX file' }) });
    await lookUp('owner/x');
    await screen.findByText('owner/x has no ONNX file');
    expect(screen.queryByLabelText('Folder')).toBeNull();
    expect(screen.queryByRole('button', { name: /Download and import/ })).toBeNull();
  });

  it('imports the chosen file with progress, can be stopped, and says where the model went', async () => {
    const reply = deferred<unknown>();
    const { calls, emit } = open('hub', { hub_look: () => HUB, hub_import: () => reply.promise, cancel_model_install: () => null });
    await lookUp('owner/my_model');
    fireEvent.click(await screen.findByText('onnx/model_int8.onnx · 1 MB · no checksum'));
    fireEvent.click(screen.getByRole('button', { name: '⬇ Download and import · 1 MB' }));
    await screen.findByText('Starting…');
    act(() => emit('zorq://model-install', { id: 'my_model', stage: 'download', done: MB / 2, total: MB }));
    act(() => emit('zorq://model-install', { id: 'other', stage: 'verify', done: 1, total: 1 }));
    screen.getByText('Downloading 512 KB of 1 MB');
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    expect(calls).toContainEqual(['cancel_model_install', { id: 'my_model' }]);
    const sent = calls.find(([c]) => c === 'hub_import')![1] as { model: HubModel; file: string; request: Record<string, unknown> };
    expect(sent.model).toEqual(HUB);
    expect(sent.file).toBe('onnx/model_int8.onnx');
    expect(sent.request).toEqual({
      id: 'my_model',
      title: 'Owner/My_Model.ONNX',
      block: 'ai.classify',
      classes: ['good', 'bad'],
      resolution: 224,
      mean: [0.5, 0.5, 0.5],
      std: [0.5, 0.5, 0.5],
      license: '',
    });
    reply.resolve('models/my_model');
    await screen.findByText('models/my_model');
    screen.getByText('Imported.');
    expect(screen.queryByRole('button', { name: /Download and import/ })).toBeNull();
    await waitFor(() => expect(calls.some(([c]) => c === 'model_catalog')).toBe(true));
  });

  it('names what stops the import before it is tried', async () => {
    open('hub', { hub_look: () => ({ ...HUB, classes: ['only'] }) });
    await lookUp('owner/x');
    const importButton = (await screen.findByRole('button', { name: /Download and import/ })) as HTMLButtonElement;
    expect(importButton.disabled).toBe(true);
    expect(importButton.title).toBe('A classifier needs at least two class names.');
    screen.getByText('A classifier needs at least two class names.');
    fireEvent.change(screen.getByLabelText('Folder'), { target: { value: '.hidden' } });
    expect(importButton.title).toBe('The folder name may use letters, digits, - _ and .');
  });
});

describe('import from a file', () => {
  const GUESS = {
    onnx: { inputs: [{ name: 'pixels', shape: [-1, 3, 224, 224] }], outputs: [{ name: 'logits', shape: [-1, 1000] }] },
    classes: ['cat', 'dog'],
    resolution: 256,
    mean: [0.48145466, 0.4578275, 0.40821073],
    std: [0.26862954, 0.26130258, 0.27577711],
    notes: ['Class names from labels.txt'],
  };

  it('reads the chosen file, offers the model own normalisation, and imports it', async () => {
    const { calls } = open('file', {
      window_set_title: () => null,
      dialog_open: () => '/home/me/Net.ONNX',
      onnx_guess: () => GUESS,
      import_onnx_model: () => 'models/net',
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Choose…' }));
    await screen.findByText('in: pixels ?×3×224×224 · out: logits ?×1000');
    screen.getByText('Class names from labels.txt');
    expect(calls).toContainEqual([
      'dialog_open',
      { title: 'An ONNX image classifier', multiple: false, filters: [{ name: 'ONNX model', extensions: ['onnx'] }] },
    ]);
    expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('Net');
    expect((screen.getByLabelText('Folder') as HTMLInputElement).value).toBe('net');
    const normalise = screen.getByLabelText('Normalise') as HTMLSelectElement;
    expect(normalise.value).toBe('model');
    screen.getByRole('option', { name: 'As the model says (mean 0.4815, 0.4578, 0.4082 · std 0.2686, 0.2613, 0.2758)' });
    fireEvent.change(normalise, { target: { value: 'unit' } });
    screen.getByRole('option', { name: 'As the model says' });
    fireEvent.change(normalise, { target: { value: 'model' } });
    expect(normalise.value).toBe('model');

    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await screen.findByText('models/net');
    const sent = calls.find(([c]) => c === 'import_onnx_model')![1] as { file: string; request: { mean: number[]; resolution: number } };
    expect(sent.file).toBe('/home/me/Net.ONNX');
    expect(sent.request.mean).toEqual(GUESS.mean);
    expect(sent.request.resolution).toBe(256);
  });

  it('shows a failed import and keeps the form as filled', async () => {
    open('file', {
      window_set_title: () => null,
      dialog_open: () => '/home/me/net.onnx',
      onnx_guess: () => GUESS,
      import_onnx_model: reject('/home/me/net.onnx has external data that would not be copied'),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Choose…' }));
    fireEvent.change(await screen.findByLabelText('Name'), { target: { value: 'My net' } });
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await screen.findByText('/home/me/net.onnx has external data that would not be copied');
    expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('My net');
    screen.getByRole('button', { name: 'Back' });
  });
});
