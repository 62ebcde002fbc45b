// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BuiltinCatalog } from '../src/client/catalog';
import { ApiClient } from '../src/client/client';
import { idle_run_state, RunStateContext } from '../src/client/contexts';
import { InspectorPanel } from '../src/inspector/InspectorPanel';
import { ModelPanel, type ModelPanelProps } from '../src/models/ModelPanel';
import { ModelsDialog } from '../src/models/ModelsDialog';
import type { CatalogModel, CatalogView } from '../src/models/records';
import { ModelCatalogStore, ModelStoreContext } from '../src/models/store';
import { deferred, fakeBridge, reject } from './fakes';

afterEach(cleanup);

const MB = 2 ** 20;

const entry = (over: Partial<CatalogModel>): CatalogModel => ({
  id: 'rfdetr-small',
  title: 'RF small',
  block: 'ai.detect',
  description: 'Finds objects',
  license: 'Apache-2.0',
  installed: null,
  update: false,
  size: 100 * MB,
  sha256: 'ab'.repeat(32),
  bytes: 0,
  ...over,
});

const CATALOG: CatalogView = {
  online: false,
  models: [
    entry({}),
    entry({ id: 'unpublished', title: 'Later', size: 0 }),
    entry({ id: 'unchecked', title: 'Unchecked', sha256: '' }),
    entry({ id: 'seg', title: 'Segmenter', block: 'ai.segment', installed: '1.0', update: true, bytes: 3 * MB }),
  ],
  imported: [
    { id: 'parts', title: 'Parts', block: 'ai.classify', source: { huggingface: 'owner/parts', revision: 'abcdef0123' }, bytes: 2 * MB },
    { id: 'odd', title: 'Odd', block: null, source: { file: '/home/me/odd.onnx' }, license: 'mit', bytes: 1024 },
  ],
};

function setup(answers: Record<string, (args: unknown) => unknown>) {
  const fake = fakeBridge({ model_catalog: () => CATALOG, models_list: () => [], recipes_list: () => ({ recipes: [] }), ...answers });
  const store = new ModelCatalogStore(new ApiClient(fake.bridge));
  const wrap = (ui: ReactNode) => <ModelStoreContext.Provider value={store}>{ui}</ModelStoreContext.Provider>;
  return { ...fake, store, wrap };
}

const row = (title: string) => screen.getByText(title, { selector: 'b' }).closest('.models-list > *') as HTMLElement;

describe('Models dialog', () => {
  it('lists catalog and imported models with their state and actions', async () => {
    const { wrap } = setup({});
    render(wrap(<ModelsDialog onClose={() => {}} />));
    await screen.findByText('Offline: showing the models this version of ZORQ knows about.');

    const fresh = within(row('RF small'));
    fresh.getByText('For the Detect block · Apache-2.0 · 100 MB download');
    const install = fresh.getByRole('button', { name: '⬇ Install · 100 MB' });
    expect(install.title).toBe('Download 100 MB and install');

    // Listed without a size or without a digest: no install is offered, the row says why.
    for (const title of ['Later', 'Unchecked']) {
      const later = within(row(title));
      later.getByText('For the Detect block · Apache-2.0 · not published yet');
      later.getByText("Can't be downloaded in this build: choose a model folder of your own.");
      expect(later.queryByRole('button')).toBeNull();
    }

    const both = within(row('Segmenter'));
    both.getByText('For the Segment block · Apache-2.0 · installed (v1.0, 3 MB)');
    both.getByRole('button', { name: 'Update · 100 MB' });
    both.getByRole('button', { name: 'Remove…' });

    screen.getByText('For the Classify block · Hugging Face owner/parts @ abcdef0 · licence not stated · 2 MB');
    screen.getByText('Not recognised by any block · from /home/me/odd.onnx · licence mit · 1 KB');
    screen.getByText('3 installed · 5 MB');
  });

  it('asks before removing, removes, reads the catalog again and shows a failure', async () => {
    const { wrap, calls } = setup({ uninstall_model: reject('Stop the running graph first: it may be using this model.') });
    render(wrap(<ModelsDialog onClose={() => {}} />));
    await screen.findByText('Segmenter');
    fireEvent.click(within(row('Segmenter')).getByRole('button', { name: 'Remove…' }));
    screen.getByText("Removing can't be undone; blocks that use it ask to install it again.");
    fireEvent.click(screen.getByRole('button', { name: 'Keep' }));
    expect(screen.queryByText(/can't be undone/)).toBeNull();

    fireEvent.click(within(row('Segmenter')).getByRole('button', { name: 'Remove…' }));
    fireEvent.click(screen.getByRole('button', { name: 'Remove 3 MB' }));
    await screen.findByText('Stop the running graph first: it may be using this model.');
    expect(calls.filter(([c]) => c === 'uninstall_model')).toEqual([['uninstall_model', { id: 'seg' }]]);
    await waitFor(() => expect(calls.filter(([c]) => c === 'model_catalog').length).toBeGreaterThanOrEqual(2));
  });

  it('shows a failed read and closes on the backdrop', async () => {
    const { wrap } = setup({ model_catalog: reject('cannot read folder /data/models') });
    const onClose = vi.fn();
    const { container } = render(wrap(<ModelsDialog onClose={onClose} />));
    await screen.findByText('cannot read folder /data/models');
    fireEvent.click(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(container.querySelector('.backdrop')!);
    expect(onClose).toHaveBeenCalled();
  });
});

describe('model panel', () => {
  const detect = BuiltinCatalog['ai.detect'];
  const panel = (over: Partial<ModelPanelProps>): ModelPanelProps => ({
    spec: detect,
    value: 'models/rfdetr-small',
    problem: undefined,
    wired: false,
    projectPath: '/p/line.zorq',
    pick: vi.fn(),
    addTrainer: vi.fn(),
    ...over,
  });

  it('shows the install in progress in every panel of the model, with Stop', async () => {
    const install = deferred<unknown>();
    const { wrap, emit, calls } = setup({ install_model: () => install.promise, cancel_model_install: () => null });
    const pick = vi.fn();
    render(
      wrap(
        <>
          <ModelPanel {...panel({ problem: 'No model in models/rfdetr-small', pick })} />
          <ModelPanel {...panel({ problem: 'No model in models/rfdetr-small' })} />
        </>,
      ),
    );
    const buttons = await screen.findAllByRole('button', { name: '⬇ Install · 100 MB' });
    expect(buttons).toHaveLength(2);
    fireEvent.click(buttons[0]);
    await waitFor(() => expect(screen.getAllByRole('button', { name: 'Stop' })).toHaveLength(2));
    expect(screen.getAllByText('Starting…')).toHaveLength(2);
    act(() => emit('zorq://model-install', { id: 'rfdetr-small', stage: 'download', done: 50 * MB, total: 100 * MB }));
    expect(screen.getAllByText('Downloading 50 MB of 100 MB')).toHaveLength(2);
    fireEvent.click(screen.getAllByRole('button', { name: 'Stop' })[1]);
    expect(calls).toContainEqual(['cancel_model_install', { id: 'rfdetr-small' }]);
    install.resolve('models/rfdetr-small');
    await waitFor(() => expect(pick).toHaveBeenCalledWith('models/rfdetr-small'));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Stop' })).toBeNull());
  });

  it.each([
    ['differs from the default', 'models/mine', true],
    ['is the default', 'models/rfdetr-small', false],
  ])('offers the built-in model to a Detect block without a catalog download only when the value %s', async (_n, value, offered) => {
    const { wrap } = setup({ model_catalog: () => ({ online: true, models: [], imported: [] }) });
    const p = panel({ value, problem: `No model in ${value}` });
    render(wrap(<ModelPanel {...p} />));
    await screen.findByText(`⚠ No model in ${value}`);
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Use the built-in model' }) !== null).toBe(offered));
    if (offered) {
      fireEvent.click(screen.getByRole('button', { name: 'Use the built-in model' }));
      expect(p.pick).toHaveBeenCalledWith('models/rfdetr-small');
    }
  });

  it('lists the models found, marks the current one and picks another', async () => {
    const { wrap, calls } = setup({
      models_list: () => [
        { value: 'models/a', label: 'Detector A', detail: '80 classes' },
        { value: 'models/b', label: 'Detector B', detail: '' },
      ],
    });
    const p = panel({ value: 'models/a' });
    render(wrap(<ModelPanel {...p} />));
    await screen.findByText('✓ Detector A · 80 classes');
    expect(calls).toContainEqual(['models_list', { kind: 'ai.detect', projectPath: '/p/line.zorq' }]);
    fireEvent.change(screen.getByLabelText('Models found'), { target: { value: 'models/b' } });
    expect(p.pick).toHaveBeenCalledWith('models/b');
  });

  it('says "Choose one of n…" without a current model, and only the wiring note when the model input is wired', async () => {
    const { wrap } = setup({ models_list: () => [{ value: 'models/a', label: 'A', detail: '' }] });
    const { rerender } = render(wrap(<ModelPanel {...panel({ value: 'models/gone' })} />));
    await screen.findByRole('option', { name: 'Choose one of 1…' });
    await act(async () => rerender(wrap(<ModelPanel {...panel({ spec: BuiltinCatalog['ai.segment'], wired: true })} />)));
    screen.getByText('Gets its model from the wired Train Model block when training finishes; the Model setting is not used.');
    expect(screen.queryByLabelText('Models found')).toBeNull();
  });

  it('offers the recipes that make a model for this kind', async () => {
    const { wrap } = setup({
      recipes_list: () => ({
        recipes: [
          { id: 'boundary-segmentation', name: 'Boundaries', description: 'Learns edges', produces: { node: 'ai.segment', param: 'model' } },
          { id: 'pixels', name: 'Pixels', description: '', produces: { node: 'ai.pixel_classify', param: 'model' } },
        ],
      }),
    });
    const p = panel({ spec: BuiltinCatalog['ai.segment'], value: 'models/boundary-segmentation', problem: 'No model' });
    render(wrap(<ModelPanel {...p} />));
    fireEvent.click(await screen.findByRole('button', { name: '+ Train it here: Boundaries' }));
    expect(p.addTrainer).toHaveBeenCalledWith('boundary-segmentation');
    expect(screen.queryByText(/Train it here: Pixels/)).toBeNull();
  });

  it('drops a models list that arrives after the panel moved to another kind', async () => {
    const late = deferred<unknown>();
    const { wrap } = setup({ models_list: (args) => ((args as { kind: string }).kind === 'ai.detect' ? late.promise : []) });
    const { rerender } = render(wrap(<ModelPanel {...panel({})} />));
    await act(async () => rerender(wrap(<ModelPanel {...panel({ spec: BuiltinCatalog['ai.classify'], value: 'models/rfdetr-small' })} />)));
    await act(async () => late.resolve([{ value: 'models/rfdetr-small', label: 'Stale', detail: '' }]));
    expect(screen.queryByText(/Stale/)).toBeNull();
  });
});

describe('inspector', () => {
  it.each([
    [false, true],
    [true, false],
  ])('shows the model problem of the selected block in the shell (running %s: shown %s)', async (running, shown) => {
    const { wrap } = setup({ install_model: () => 'models/rfdetr-small' });
    const setParams = vi.fn();
    const noop = vi.fn();
    render(
      wrap(
        <RunStateContext.Provider value={{ ...idle_run_state(running), modelProblems: { det: 'No model in models/x' }, partialRun: false }}>
          <InspectorPanel
            blocks={[{ id: 'det', type: 'block', position: { x: 0, y: 0 }, selected: true, data: { kind: 'ai.detect', params: { model: 'models/x' } } }]}
            wires={[]}
            notes={[]}
            groups={[]}
            selectedItems={new Set()}
            registry={BuiltinCatalog}
            running={running}
            inShell
            projectPath={null}
            pushError={undefined}
            setParams={setParams}
            drawShape={noop}
            runUpToHere={noop}
            groupSelected={noop}
            updateNote={noop}
            deleteNote={noop}
            updateGroup={noop}
            ungroup={noop}
            saveChain={noop}
            runGroup={noop}
          />
        </RunStateContext.Provider>,
      ),
    );
    await screen.findAllByText('RF small');
    expect(screen.queryByText('⚠ No model in models/x') !== null).toBe(shown);
    // An install finished from the panel becomes the block's model.
    fireEvent.click(screen.getByRole('button', { name: '⬇ Install · 100 MB' }));
    await waitFor(() => expect(setParams).toHaveBeenCalledWith('det', { model: 'models/rfdetr-small' }));
  });
});
