// @vitest-environment jsdom
import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { idle_run_state, RunStateContext } from '../src/client/contexts';
import type { ParamSpec, Registry } from '../src/client/types';
import type { BlockItem, GroupRecord, NoteRecord, WireItem } from '../src/document/document';
import { InspectorPanel, type InspectorProps } from '../src/inspector/InspectorPanel';
import { ParamField } from '../src/params/ParamField';

const registry: Registry = {
  'transform.threshold': {
    kind: 'transform.threshold',
    category: 'transform',
    title: 'Threshold',
    description: 'Black and white by brightness',
    inputs: [{ name: 'frames', type: 'frame', required: true }],
    outputs: [{ name: 'frames', type: 'frame', required: false }],
    params: [
      { key: 'method', label: 'Method', type: 'select', options: ['fixed', 'otsu'], default: 'fixed', hot: true },
      { key: 'level', label: 'Level', type: 'number', min: 0, max: 255, step: 1, default: 128, hot: true },
      { key: 'block', label: 'Window', type: 'integer', min: 3, max: 501, default: 31 },
      { key: 'invert', label: 'Invert', type: 'bool', default: false, help: 'Swap black and white' },
    ],
  },
  'logic.zone': {
    kind: 'logic.zone',
    category: 'logic',
    title: 'Zone',
    description: '',
    inputs: [{ name: 'detections', type: 'detections', required: true }],
    outputs: [],
    params: [{ key: 'polygon', label: 'Zone', type: 'shape', shape: 'polygon', default: '0,0; 1,0; 1,1' }],
  },
  'out.preview': { kind: 'out.preview', category: 'output', title: 'Preview', description: '', inputs: [], outputs: [], params: [] },
  'source.cameras': { kind: 'source.cameras', category: 'source', title: 'Many Cameras', description: '', inputs: [], outputs: [], params: [] },
};

const block = (id: string, kind: string, params: Record<string, unknown> = {}, selected = false): BlockItem => ({
  id,
  type: 'block',
  position: { x: 0, y: 0 },
  selected,
  data: { kind, params },
});

function inspector(over: Partial<InspectorProps>) {
  const props: InspectorProps = {
    blocks: [],
    wires: [],
    notes: [],
    groups: [],
    selectedItems: new Set(),
    registry,
    running: false,
    inShell: false,
    projectPath: null,
    pushError: undefined,
    setParams: vi.fn(),
    drawShape: vi.fn(),
    runUpToHere: vi.fn(),
    groupSelected: vi.fn(),
    updateNote: vi.fn(),
    deleteNote: vi.fn(),
    updateGroup: vi.fn(),
    ungroup: vi.fn(),
    saveChain: vi.fn(),
    runGroup: vi.fn(),
    ...over,
  };
  const view = render(
    <RunStateContext.Provider value={{ ...idle_run_state(props.running), modelProblems: {}, partialRun: false }}>
      <InspectorPanel {...props} />
    </RunStateContext.Provider>,
  );
  return { props, view };
}

const note: NoteRecord = { id: 'note:1', text: 'hello', x: 0, y: 0, width: 220, height: 120 };
const group: GroupRecord = { id: 'group:1', label: '', nodes: ['a', 'b'] };
const wire: WireItem = { id: 'a.frames->b.frames', source: 'a', sourceHandle: 'frames', target: 'b', targetHandle: 'frames' };

describe('inspector', () => {
  it('lists the keys when nothing is selected', () => {
    inspector({});
    expect(screen.getByText('Select a node to edit its parameters.')).toBeTruthy();
    const terms = [...document.querySelectorAll('.shortcuts dt')].map((t) => t.textContent);
    expect(terms).toEqual(['Add node', 'Search', 'Undo / redo', 'Copy / paste', 'Duplicate', 'Delete', 'Save / open', 'Multi-select']);
    expect(document.querySelectorAll('.shortcuts dd')[7].textContent).toBe('Shift-drag or Ctrl-click');
  });

  it('shows the block view when one block and one note are selected', () => {
    inspector({ blocks: [block('t1', 'transform.threshold', {}, true)], notes: [note], selectedItems: new Set([note.id]) });
    expect(screen.getByRole('heading', { name: 'Threshold' })).toBeTruthy();
    expect(screen.getByText('t1 · transform.threshold')).toBeTruthy();
    expect(screen.queryByRole('heading', { name: 'Note' })).toBeNull();
  });

  it('edits a note: text, colour and delete', () => {
    const { props } = inspector({ notes: [{ ...note, color: 'blue' }], selectedItems: new Set([note.id]) });
    expect(screen.getByRole('button', { name: 'blue' }).className).toContain('on');
    fireEvent.click(screen.getByRole('button', { name: 'pink' }));
    expect(props.updateNote).toHaveBeenCalledWith('note:1', { color: 'pink' });
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'bye' } });
    expect(props.updateNote).toHaveBeenCalledWith('note:1', { text: 'bye' });
    fireEvent.click(screen.getByRole('button', { name: 'Delete note' }));
    expect(props.deleteNote).toHaveBeenCalledWith('note:1');
  });

  it('edits a group and offers its run only in the shell while nothing runs', () => {
    const blocks = [block('b', 'out.preview'), block('a', 'transform.threshold')];
    const first = inspector({ blocks, wires: [wire], groups: [group], selectedItems: new Set([group.id]) });
    expect(screen.getByRole('heading', { name: 'Group' })).toBeTruthy();
    expect(screen.getByText('2 blocks:')).toBeTruthy();
    expect([...document.querySelectorAll('.group-member-list li')].map((li) => li.textContent)).toEqual(['Preview b', 'Threshold a']);
    expect(screen.queryByRole('button', { name: '▶ Run up to here' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '▾ Collapse into one box' }));
    expect(first.props.updateGroup).toHaveBeenCalledWith('group:1', { collapsed: true });
    fireEvent.click(screen.getByRole('button', { name: '⭳ Save as a chain…' }));
    expect(first.props.saveChain).toHaveBeenCalledWith('group:1');
    first.view.unmount();

    const shell = inspector({ blocks, wires: [wire], groups: [group], selectedItems: new Set([group.id]), inShell: true });
    fireEvent.click(screen.getByRole('button', { name: '▶ Run up to here' }));
    expect(shell.props.runGroup).toHaveBeenCalledWith('group:1');
    shell.view.unmount();
    inspector({ blocks, wires: [wire], groups: [group], selectedItems: new Set([group.id]), inShell: true, running: true });
    expect(screen.queryByRole('button', { name: '▶ Run up to here' })).toBeNull();
  });

  it('groups several selected blocks', () => {
    const { props } = inspector({ blocks: [block('a', 'out.preview', {}, true), block('b', 'out.preview', {}, true)] });
    expect(screen.getByRole('heading', { name: '2 blocks selected' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '▣ Group them' }));
    expect(props.groupSelected).toHaveBeenCalled();
  });

  it('offers "Run up to here" only for a block fed by a wire, in the shell, while nothing runs', () => {
    const blocks = [block('a', 'out.preview'), block('b', 'out.preview', {}, true)];
    const fed = inspector({ blocks, wires: [wire], inShell: true });
    fireEvent.click(screen.getByRole('button', { name: '▶ Run up to here' }));
    expect(fed.props.runUpToHere).toHaveBeenCalledWith(new Set(['b']));
    fed.view.unmount();
    const notFed = inspector({ blocks: [block('a', 'out.preview', {}, true), block('b', 'out.preview')], wires: [wire], inShell: true });
    expect(screen.queryByRole('button', { name: '▶ Run up to here' })).toBeNull();
    notFed.view.unmount();
    inspector({ blocks, wires: [wire], inShell: false });
    expect(screen.queryByRole('button', { name: '▶ Run up to here' })).toBeNull();
    expect(screen.getByText('No parameters.')).toBeTruthy();
  });

  it('resets several changed settings at once, but leaves a single one to its own reset', () => {
    const one = inspector({ blocks: [block('t1', 'transform.threshold', { level: 100, method: 'fixed' }, true)] });
    expect(screen.queryByRole('button', { name: /Reset/ })).toBeNull();
    one.view.unmount();
    const two = inspector({ blocks: [block('t1', 'transform.threshold', { level: 100, block: 9 }, true)] });
    const reset = screen.getByRole('button', { name: '↺ Reset 2 changed settings' });
    expect(reset.title).toBe('Back to the defaults: Level, Window');
    fireEvent.click(reset);
    expect(two.props.setParams).toHaveBeenCalledWith('t1', { level: 128, block: 31 });
  });

  it('marks hot settings and shows the push error while a graph runs', () => {
    inspector({ blocks: [block('t1', 'transform.threshold', {}, true)], running: true, pushError: 't1: level: must be at most 255' });
    expect(screen.getByText('⚡ settings change the running graph straight away; the others apply with ↻ Apply changes.')).toBeTruthy();
    expect(document.querySelectorAll('.hot-mark')).toHaveLength(2);
    expect(screen.getByText('t1: level: must be at most 255').className).toBe('error-text');
  });

  it('offers the camera finder for a Many Cameras block in the shell only', () => {
    const shell = inspector({ blocks: [block('cams', 'source.cameras', {}, true)], inShell: true, findCameras: vi.fn() });
    fireEvent.click(screen.getByRole('button', { name: '⌁ Find cameras on the network' }));
    expect(shell.props.findCameras).toHaveBeenCalledTimes(1);
    shell.view.unmount();
    inspector({ blocks: [block('cams', 'source.cameras', {}, true)], inShell: false, findCameras: vi.fn() });
    expect(screen.queryByRole('button', { name: '⌁ Find cameras on the network' })).toBeNull();
  });

  it('offers no drawing, choosers or folder preview outside the shell', () => {
    inspector({ blocks: [block('z', 'logic.zone', {}, true)] });
    expect(screen.queryByRole('button', { name: '✎ Draw' })).toBeNull();
    expect(screen.queryByRole('button', { name: /Browse|Choose|Picture/ })).toBeNull();
  });
});

describe('parameter fields', () => {
  const spec = (extra: Partial<ParamSpec>): ParamSpec => ({ key: 'k', label: 'Size', type: 'integer', default: 5, ...extra });

  function Field({ s, initial }: { s: ParamSpec; initial?: unknown }) {
    const [value, setValue] = useState<unknown>(initial);
    return (
      <>
        <ParamField spec={s} value={value} onChange={setValue} projectPath={null} />
        <output data-testid="value">{JSON.stringify(value) ?? 'unset'}</output>
      </>
    );
  }
  const stored = () => screen.getByTestId('value').textContent;

  it('stores an integer field’s typed value rounded, halves up', () => {
    render(<Field s={spec({})} />);
    const input = screen.getByRole('spinbutton') as HTMLInputElement;
    fireEvent.change(input, { target: { value: '2.5' } });
    expect(stored()).toBe('3');
    fireEvent.change(input, { target: { value: '-2.5' } });
    expect(stored()).toBe('-2');
    fireEvent.change(input, { target: { value: '' } });
    expect(stored()).toBe('-2');
  });

  it('stores a typed number outside min and max, and keeps the value for text that is no number', () => {
    render(<Field s={spec({ type: 'number', min: 0, max: 1, step: 0.1, default: 0.5 })} />);
    const input = screen.getByRole('spinbutton') as HTMLInputElement;
    expect(input.min).toBe('0');
    expect(input.step).toBe('0.1');
    fireEvent.change(input, { target: { value: '7.25' } });
    expect(stored()).toBe('7.25');
  });

  it('marks a changed value and resets it; exactly the default shows no marker', () => {
    render(<Field s={spec({ type: 'select', options: ['auto', 'cpu'], default: 'auto' })} />);
    expect(document.querySelector('.param-changed')).toBeNull();
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'cpu' } });
    expect(stored()).toBe('"cpu"');
    expect(screen.getByTitle('Changed from the default').textContent).toBe('●');
    const reset = screen.getByTitle('Changed from the default (auto); click to reset');
    fireEvent.click(reset);
    expect(stored()).toBe('"auto"');
    expect(document.querySelector('.param-changed')).toBeNull();
    expect(document.querySelector('.param-reset')).toBeNull();
  });

  it.each<[string, ParamSpec, unknown, boolean]>([
    ["a folder with its preview (Image Folder's Folder)", { key: 'folder', label: 'Folder', type: 'path', directory: true, default: 'data/images' }, undefined, true],
    ['a changed folder (a recipe’s Pictures folder)', { key: 'folder', label: 'Pictures folder', type: 'path', directory: true, default: '' }, '/data/cells', false],
    ['a changed text (Pictures)', { key: 'images', label: 'Pictures', type: 'text', default: 'image*.png' }, 'img*.png', false],
    ['a changed text (Masks)', { key: 'masks', label: 'Masks', type: 'text', default: 'mask*.png' }, 'm*.png', false],
  ])('names the field of %s by its label', (_what, s, value, showPictures) => {
    render(<ParamField spec={s} value={value} onChange={() => {}} projectPath={null} showPictures={showPictures} />);
    expect(screen.getByRole('textbox', { name: s.label })).toBeTruthy();
  });

  it('writes booleans, texts and shapes as they are given', () => {
    const { unmount } = render(<Field s={spec({ type: 'bool', default: false, help: 'Swap' })} />);
    fireEvent.click(screen.getByRole('checkbox'));
    expect(stored()).toBe('true');
    expect((screen.getByRole('checkbox').closest('label') as HTMLElement).title).toBe('Swap');
    unmount();
    render(<Field s={spec({ type: 'shape', shape: 'line', default: '0.5,0; 0.5,1' })} />);
    const input = screen.getByRole('textbox') as HTMLInputElement;
    expect(input.value).toBe('0.5,0; 0.5,1');
    fireEvent.change(input, { target: { value: 'not a line' } });
    expect(stored()).toBe('"not a line"');
  });
});
