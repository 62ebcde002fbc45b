// @vitest-environment jsdom
import { render, screen } from '@testing-library/react';
import { ReactFlow, ReactFlowProvider } from '@xyflow/react';
import { describe, expect, it } from 'vitest';
import { BlockNode } from '../src/canvas/BlockNode';
import { idle_run_state, RegistryContext, RunStateContext, type RunStateView } from '../src/client/contexts';
import type { Registry } from '../src/client/types';
import type { BlockData, BlockItem } from '../src/document/document';

const registry: Registry = {
  'source.folder': {
    kind: 'source.folder',
    category: 'source',
    title: 'Image Folder',
    description: '',
    inputs: [],
    outputs: [{ name: 'frames', type: 'frame', required: false }],
    params: [
      { key: 'folder', label: 'Folder', type: 'path', directory: true, default: 'data/images' },
      { key: 'files', label: 'Files', type: 'files', default: '' },
    ],
  },
  'ai.seg': {
    kind: 'ai.seg',
    category: 'ai',
    title: 'Segment',
    description: '',
    inputs: [{ name: 'frames', type: 'frame', required: true }],
    outputs: [
      { name: 'mask', type: 'frame', required: false },
      { name: 'overlay', type: 'frame', required: false },
    ],
    params: [],
  },
  'out.csv': {
    kind: 'out.csv',
    category: 'output',
    title: 'CSV Log',
    description: '',
    inputs: [{ name: 'events', type: 'event', required: true }],
    outputs: [],
    params: [],
  },
};

function view(data: BlockData, run: Partial<RunStateView> = {}, id = 'b1', size: Partial<BlockItem> = {}) {
  const node: BlockItem = { id, type: 'block', position: { x: 0, y: 0 }, data, ...size };
  const state: RunStateView = { ...idle_run_state(), modelProblems: {}, partialRun: false, ...run };
  render(
    <ReactFlowProvider>
      <RegistryContext.Provider value={registry}>
        <RunStateContext.Provider value={state}>
          <div style={{ width: 800, height: 600 }}>
            <ReactFlow nodes={[node]} edges={[]} nodeTypes={{ block: BlockNode }} />
          </div>
        </RunStateContext.Provider>
      </RegistryContext.Provider>
    </ReactFlowProvider>,
  );
  return document.querySelector('.block') as HTMLElement;
}

describe('BlockNode', () => {
  it('draws a block of unknown kind by its id, without ports, in the unknown category', () => {
    const block = view({ kind: 'x.gone', params: {} });
    expect(block.dataset.category).toBe('unknown');
    expect(block.dataset.kind).toBe('x.gone');
    expect(screen.getByText('x.gone')).toBeTruthy();
    expect(screen.getByText('Unknown node kind “x.gone”')).toBeTruthy();
    expect(block.querySelectorAll('.port-handle').length).toBe(0);
  });

  it('shows the eye only for kinds with frame outputs, and tabs only for more than one', () => {
    view({ kind: 'out.csv', params: {} });
    expect(document.querySelector('.eye')).toBeNull();
    document.body.innerHTML = '';
    view({ kind: 'source.folder', params: {}, preview: true });
    expect(document.querySelector('.eye.on')).toBeTruthy();
    expect(screen.queryByRole('tablist')).toBeNull();
  });

  it('marks the first frame output when the chosen one is not a frame output', () => {
    view({ kind: 'ai.seg', params: {}, preview: true, previewPort: 'gone' });
    const tabs = screen.getAllByRole('tab', { hidden: true });
    expect(tabs.map((t) => [t.textContent, t.getAttribute('aria-selected')])).toEqual([
      ['mask', 'true'],
      ['overlay', 'false'],
    ]);
    expect(tabs[1].title).toBe('Show overlay in the thumbnail');
  });

  it('sums up a folder source with its picked files', () => {
    view({ kind: 'source.folder', params: { folder: 'data/images', files: 'a.png\n\n b.png\nc.png\n' } });
    expect(screen.getByText('data/images · 3 picked')).toBeTruthy();
  });

  it('gives handles their port types and marks required inputs', () => {
    const block = view({ kind: 'ai.seg', params: {} });
    const handles = [...block.querySelectorAll('.port-handle')].map((h) => [h.getAttribute('data-handleid'), h.getAttribute('data-port-type')]);
    expect(handles).toEqual([
      ['frames', 'frame'],
      ['mask', 'frame'],
      ['overlay', 'frame'],
    ]);
    expect(block.querySelectorAll('.req').length).toBe(1);
  });

  it.each([
    [false, false, 'Added after the last run: ▶ Run to include it'],
    [false, true, 'Added after Run: ↻ Apply changes to include it'],
    [true, false, 'Not in the last run (Run up to here)'],
    [true, true, 'Not in this run (Run up to here)'],
  ])('tells a block outside the run (partial %s, running %s)', (partialRun, running, text) => {
    const block = view({ kind: 'out.csv', params: {} }, { inRun: new Set(['other']), partialRun, running });
    expect(screen.getByText(`○ ${text}`)).toBeTruthy();
    expect(block.classList.contains('not-in-run')).toBe(running);
  });

  it('shows a model problem only while nothing runs and nothing else is said about the block', () => {
    const problem = { b1: 'No model in models/seg: train one first.' };
    let block = view({ kind: 'ai.seg', params: {} }, { modelProblems: problem });
    expect(screen.getByText('⚠ No model in models/seg · select to fix')).toBeTruthy();
    expect(block.classList.contains('needs-model')).toBe(true);
    document.body.innerHTML = '';
    block = view({ kind: 'ai.seg', params: {} }, { modelProblems: problem, running: true });
    expect(block.classList.contains('needs-model')).toBe(false);
    document.body.innerHTML = '';
    block = view({ kind: 'ai.seg', params: {} }, { modelProblems: problem, messages: { b1: { level: 'info', text: 'loading' } } });
    expect(block.classList.contains('needs-model')).toBe(false);
    expect(screen.getByText('ℹ loading')).toBeTruthy();
    document.body.innerHTML = '';
    view({ kind: 'ai.seg', params: {} }, { modelProblems: { b1: 'model.json says it is a detector' } });
    expect(screen.getByText("⚠ The model folder isn't for this block · select to fix")).toBeTruthy();
    document.body.innerHTML = '';
    view({ kind: 'ai.seg', params: {} }, { modelProblems: { b1: "No model yet: RF-DETR Small can't be downloaded in this build. Choose …" } });
    expect(screen.getByText("⚠ No model yet (can't be downloaded) · select to fix")).toBeTruthy();
  });

  it('shows a classifier verdict over its thumbnail, and a count for other blocks', () => {
    const previews = { b1: { image: 'data:image/jpeg;base64,', detections: 1 } };
    const detections = { type: 'detections', frame: 3, count: 1, items: [{ label: 'scratch', score: 0.934, box: [0, 0, 64, 48] }] };
    view({ kind: 'ai.classify', params: {} }, { running: true, previews, portValues: { b1: { detections } } });
    expect(document.querySelector('.block-preview .badge')!.textContent).toBe('scratch · 93%');
    document.body.innerHTML = '';
    view({ kind: 'ai.seg', params: {} }, { running: true, previews: { b1: { image: 'data:image/jpeg;base64,', detections: 3 } } });
    expect(document.querySelector('.block-preview .badge')!.textContent).toBe('3 detections');
  });

  it('shows the failure of the block with shortened paths', () => {
    const message = 'cannot open C:\\data\\projects\\line3\\models\\segmenter.';
    const block = view({ kind: 'ai.seg', params: {} }, { failure: { message, node: 'b1' } });
    expect(block.classList.contains('failed')).toBe(true);
    const line = screen.getByText('✕ cannot open C:\\…\\models\\segmenter.');
    expect(line.getAttribute('title')).toBe(message);
  });

  it('is drawn at a size of its own only when the user gave it one, not once it is measured', () => {
    const failure = { message: 'a long error line', node: 'b1' };
    const cases: [string, Partial<BlockItem>, boolean][] = [
      ['measured by the canvas', { measured: { width: 640, height: 130 } }, false],
      ['sized by hand', { width: 300, height: 200, measured: { width: 300, height: 200 } }, true],
    ];
    for (const [what, size, sized] of cases) {
      document.body.innerHTML = '';
      const block = view({ kind: 'ai.seg', params: {} }, { failure }, 'b1', size);
      expect(block.classList.contains('sized'), what).toBe(sized);
    }
  });
});
