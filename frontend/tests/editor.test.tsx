// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { ReactFlowProvider } from '@xyflow/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CrashBoundary } from '../src/client/CrashBoundary';
import { move_fraction, move_status_line } from '../src/client/DataMoveWindow';
import { normalized_json, StarterGraph } from '../src/document/document';
import { autosave_at_start } from '../src/document/autosave';
import { AUTOSAVE_KEY, AUTOSAVE_NEXT_KEY } from '../src/document/storage';
import { EditorApp } from '../src/editor/EditorApp';
import { shortcut_of } from '../src/editor/shortcuts';

function start() {
  return render(
    <CrashBoundary>
      <ReactFlowProvider>
        <EditorApp />
      </ReactFlowProvider>
    </CrashBoundary>,
  );
}

/** Texts on the canvas only (the palette lists every kind's title too). */
const canvas = () => within(document.querySelector('.react-flow') as HTMLElement);

const oneBlock = JSON.stringify({ version: 1, nodes: [{ id: 'lonely', kind: 'out.preview', params: {}, ui: { x: 0, y: 0 } }], edges: [] });
const key = (k: string, extra: Partial<KeyboardEventInit> = {}) =>
  fireEvent.keyDown(window, { key: k, ctrlKey: true, ...extra });

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('editor window in preview mode', () => {
  it('starts on the starter graph, clean, with running disabled', async () => {
    start();
    await waitFor(() => expect(document.title).toBe('Untitled — ZORQ Studio'));
    const run = screen.getByRole('button', { name: '▶ Run' });
    expect((run as HTMLButtonElement).disabled).toBe(true);
    expect(run.title).toBe('Running graphs needs the desktop app');
    expect(screen.getByText('Not validated')).toBeTruthy();
    expect(canvas().getByText('Video / Camera')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('explains that validation needs the desktop app', async () => {
    start();
    fireEvent.click(screen.getByRole('button', { name: 'Validate' }));
    const chip = await screen.findByText(/^✕ Validation runs in the desktop app \(/);
    expect((chip as HTMLButtonElement).disabled).toBe(true);
  });

  it('undoes and redoes an edit made just before, and marks the document dirty meanwhile', async () => {
    start();
    const eye = () => document.querySelector('.block[data-kind="ai.detect"] .eye') as HTMLElement;
    fireEvent.click(eye());
    await waitFor(() => expect(document.title).toBe('Untitled • — ZORQ Studio'));
    expect(eye().classList.contains('on')).toBe(true);
    key('z');
    await waitFor(() => expect(eye().classList.contains('on')).toBe(false));
    expect(document.title).toBe('Untitled — ZORQ Studio');
    key('Z', { shiftKey: true });
    await waitFor(() => expect(eye().classList.contains('on')).toBe(true));
  });

  it('turns the flow and writes it to the document', async () => {
    start();
    fireEvent.click(screen.getByTitle('Flow: Top to bottom'));
    fireEvent.click(screen.getByRole('button', { name: '{ }' }));
    const text = (screen.getByRole('textbox', { name: 'Graph JSON' }) as HTMLTextAreaElement).value;
    const doc = JSON.parse(text);
    expect(Object.keys(doc)).toEqual(['version', 'layout', 'nodes', 'edges']);
    expect(doc.nodes[1].ui).toEqual({ x: 150, y: 380 });
  });

  it('loads pasted graph JSON, and refuses another version without touching the graph', async () => {
    start();
    fireEvent.click(screen.getByRole('button', { name: '{ }' }));
    const area = screen.getByRole('textbox', { name: 'Graph JSON' }) as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: area.value.replace('"version": 1', '"version": 2') } });
    fireEvent.click(screen.getByRole('button', { name: 'Load' }));
    expect(screen.getByText('Error: not an ZORQ graph (version 1)')).toBeTruthy();
    expect(canvas().getByText('Detect')).toBeTruthy();

    fireEvent.change(area, { target: { value: oneBlock } });
    fireEvent.click(screen.getByRole('button', { name: 'Load' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(canvas().queryByText('Detect')).toBeNull();
    await waitFor(() => expect(document.title).toBe('Untitled • — ZORQ Studio'));
  });

  it('autosaves dirty work and removes the record once it is clean again', async () => {
    start();
    fireEvent.click(screen.getByTitle('Flow: Bottom to top'));
    await waitFor(() => expect(localStorage.getItem(AUTOSAVE_KEY)).not.toBeNull(), { timeout: 3000 });
    const record = JSON.parse(localStorage.getItem(AUTOSAVE_KEY)!);
    expect(record.path).toBeNull();
    expect(JSON.parse(record.json).layout).toEqual({ direction: 'BT' });
    fireEvent.click(screen.getByTitle('Flow: Left to right'));
    await waitFor(() => expect(localStorage.getItem(AUTOSAVE_KEY)).toBeNull());
  });

  it('offers found work and restores it as unsaved', async () => {
    localStorage.setItem(AUTOSAVE_KEY, JSON.stringify({ path: '/home/me/line3.zorq', json: oneBlock, at: Date.UTC(2024, 0, 2) }));
    start();
    const banner = await screen.findByRole('alert');
    expect(banner.textContent).toMatch(/^Unsaved work on line3\.zorq from .+ was found\.RestoreDiscard$/);
    expect(canvas().getByText('Detect')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    await waitFor(() => expect(document.title).toBe('line3.zorq • — ZORQ Studio'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(canvas().queryByText('Detect')).toBeNull();
  });

  it('forgets found work on Discard, and never offers the starter graph', async () => {
    localStorage.setItem(AUTOSAVE_KEY, JSON.stringify({ path: null, json: oneBlock, at: 0 }));
    const first = start();
    fireEvent.click(await screen.findByRole('button', { name: 'Discard' }));
    await waitFor(() => expect(localStorage.getItem(AUTOSAVE_KEY)).toBeNull());
    expect(canvas().getByText('Detect')).toBeTruthy();
    first.unmount();

    localStorage.setItem(AUTOSAVE_KEY, JSON.stringify({ path: null, json: normalized_json(StarterGraph), at: 0 }));
    start();
    await waitFor(() => expect(localStorage.getItem(AUTOSAVE_KEY)).toBeNull());
    expect(screen.queryByRole('alert')).toBeNull();
  });

  const offered = JSON.stringify({ path: '/home/me/line3.zorq', json: oneBlock, at: 5 });
  const recorded = (key: string) => {
    const text = localStorage.getItem(key);
    return text === null ? null : (JSON.parse(text) as { path: string | null; json: string; at: number });
  };

  it('goes on recording beside a standing offer, and Discard keeps that work as the record', async () => {
    localStorage.setItem(AUTOSAVE_KEY, offered);
    start();
    await screen.findByRole('alert');
    fireEvent.click(screen.getByTitle('Flow: Bottom to top'));
    await waitFor(() => expect(recorded(AUTOSAVE_NEXT_KEY)).not.toBeNull(), { timeout: 3000 });
    expect(JSON.parse(recorded(AUTOSAVE_NEXT_KEY)!.json).layout).toEqual({ direction: 'BT' });
    expect(localStorage.getItem(AUTOSAVE_KEY)).toBe(offered);
    fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
    expect(JSON.parse(recorded(AUTOSAVE_KEY)!.json).layout).toEqual({ direction: 'BT' });
    expect(recorded(AUTOSAVE_NEXT_KEY)).toBeNull();
  });

  it('after a crash during the offer, offers the same work again beside the later work', async () => {
    const later = JSON.stringify({ version: 1, layout: { direction: 'TB' }, nodes: [{ id: 'later', kind: 'out.preview', params: {}, ui: { x: 0, y: 0 } }], edges: [] });
    localStorage.setItem(AUTOSAVE_KEY, offered);
    localStorage.setItem(AUTOSAVE_NEXT_KEY, JSON.stringify({ path: '/home/me/later.zorq', json: later, at: 9 }));
    start();
    expect((await screen.findByRole('alert')).textContent).toMatch(/^Unsaved work on line3\.zorq /);
    await waitFor(() => expect(document.title).toBe('later.zorq • — ZORQ Studio'));
    expect(document.querySelector('.react-flow__node[data-id="later"]')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    await waitFor(() => expect(document.title).toBe('line3.zorq • — ZORQ Studio'));
    expect(document.querySelector('.react-flow__node[data-id="lonely"]')).not.toBeNull();
    expect(recorded(AUTOSAVE_NEXT_KEY)).toBeNull();
    expect(localStorage.getItem(AUTOSAVE_KEY)).toBe(offered);
  });

  it('keeps the offered record when the work beside it is saved', async () => {
    Object.assign(URL, { createObjectURL: vi.fn(() => 'blob:saved'), revokeObjectURL: vi.fn() });
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {});
    localStorage.setItem(AUTOSAVE_KEY, offered);
    start();
    await screen.findByRole('alert');
    fireEvent.click(screen.getByTitle('Flow: Bottom to top'));
    await waitFor(() => expect(recorded(AUTOSAVE_NEXT_KEY)).not.toBeNull(), { timeout: 3000 });
    key('s');
    await waitFor(() => expect(document.title).toBe('untitled.zorq — ZORQ Studio'));
    expect(recorded(AUTOSAVE_NEXT_KEY)).toBeNull();
    expect(localStorage.getItem(AUTOSAVE_KEY)).toBe(offered);
  });

  it.each([
    ['only an offered record', { main: 'a' }, { offer: 'a' }, { main: 'a' }],
    ['work recorded beside an offer', { main: 'a', next: 'b' }, { offer: 'a', shown: 'b' }, { main: 'a', next: 'b' }],
    ['later work alone', { next: 'b' }, { offer: 'b' }, { main: 'b' }],
    ['later work beside the starter graph', { main: 'starter', next: 'b' }, { offer: 'b' }, { main: 'b' }],
    ['the starter graph beside an offer', { main: 'a', next: 'starter' }, { offer: 'a' }, { main: 'a', next: 'starter' }],
  ])('at start, %s', (_name, stored: { main?: string; next?: string }, found: { offer?: string; shown?: string }, left: { main?: string; next?: string }) => {
    const docs: Record<string, string> = { a: oneBlock, b: JSON.stringify({ version: 1, nodes: [], edges: [] }), starter: normalized_json(StarterGraph) };
    const name = (json: string | undefined) => Object.keys(docs).find((k) => docs[k] === json);
    if (stored.main) localStorage.setItem(AUTOSAVE_KEY, JSON.stringify({ path: null, json: docs[stored.main], at: 1 }));
    if (stored.next) localStorage.setItem(AUTOSAVE_NEXT_KEY, JSON.stringify({ path: null, json: docs[stored.next], at: 2 }));
    const result = autosave_at_start();
    expect({ offer: name(result.offer?.json), shown: name(result.shown?.json) }).toEqual({ offer: found.offer, shown: found.shown });
    expect({ main: name(recorded(AUTOSAVE_KEY)?.json), next: name(recorded(AUTOSAVE_NEXT_KEY)?.json) }).toEqual(left);
  });

  it('treats broken local storage as no record', async () => {
    localStorage.setItem(AUTOSAVE_KEY, '{not json');
    start();
    await waitFor(() => expect(document.title).toBe('Untitled — ZORQ Studio'));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('notes, groups and adding blocks in the editor', () => {
  const graphJson = () => {
    fireEvent.click(screen.getByText('{ }'));
    const text = (document.querySelector('.dialog textarea') as HTMLTextAreaElement).value;
    fireEvent.click(screen.getByText('Close'));
    return JSON.parse(text);
  };
  const node = (id: string) => document.querySelector(`.react-flow__node[data-id="${id}"]`) as HTMLElement;

  it('adds a note from the top bar with its text area open, and deletes it from the inspector', async () => {
    start();
    fireEvent.click(screen.getByLabelText('Add a note'));
    const area = (await screen.findByLabelText('Note text')) as HTMLTextAreaElement;
    expect(document.activeElement).toBe(area);
    fireEvent.change(area, { target: { value: 'Tune here' } });
    const doc = graphJson();
    expect(Object.keys(doc)).toEqual(['version', 'notes', 'nodes', 'edges']);
    expect(doc.notes).toHaveLength(1);
    expect(doc.notes[0]).toMatchObject({ text: 'Tune here', width: 220, height: 120 });
    expect(doc.notes[0].id).toMatch(/^note:[0-9a-z]+$/);
    expect(screen.getByText('Note', { selector: 'h2' })).toBeTruthy();
    fireEvent.click(screen.getByText('Delete note'));
    await waitFor(() => expect(document.querySelector('.note')).toBeNull());
  });

  it('groups the selected blocks with Ctrl+G and collapses them into one box', async () => {
    start();
    fireEvent.click(node('cam'));
    fireEvent.keyDown(document, { key: 'Shift' });
    fireEvent.click(node('det'), { shiftKey: true });
    fireEvent.keyUp(document, { key: 'Shift' });
    await screen.findByText('2 blocks selected');
    key('g');
    await screen.findByText('Group', { selector: 'h2' });
    expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('Group 1');
    expect(graphJson().groups).toEqual([{ id: expect.stringMatching(/^group:/), label: 'Group 1', nodes: ['cam', 'det'] }]);
    fireEvent.click(screen.getByText('▾ Collapse into one box'));
    const box = await waitFor(() => {
      const el = document.querySelector('.group-box');
      if (!el) throw new Error('no box yet');
      return el as HTMLElement;
    });
    expect(box.textContent).toContain('2 blocks inside');
    expect([...box.querySelectorAll('.port-label')].map((l) => l.textContent)).toEqual(['det · frames', 'det · detections']);
    expect(graphJson().groups[0].collapsed).toBe(true);
    fireEvent.click(screen.getByText('Ungroup'));
    await waitFor(() => expect(document.querySelector('.group-box')).toBeNull());
    expect(graphJson().groups).toBeUndefined();
  });

  it('opens the quick-add menu on Space and adds the picked kind, selected', async () => {
    start();
    fireEvent.keyDown(document.body, { key: ' ' });
    const search = await screen.findByLabelText('Search nodes to add');
    fireEvent.change(search, { target: { value: 'thres' } });
    fireEvent.keyDown(search, { key: 'Enter' });
    await waitFor(() => expect(document.querySelector('.quickadd')).toBeNull());
    expect(await screen.findByText('Threshold', { selector: 'h2' })).toBeTruthy();
    const added = graphJson().nodes.at(-1);
    expect(added).toMatchObject({ id: 'threshold1', kind: 'transform.threshold' });
    expect(added.params.level).toBe(128);
  });
});

describe('crash boundaries', () => {
  function Broken(): never {
    throw new Error('render failed');
  }

  it('closes a failing dialog quietly and replaces the page only at the outermost level', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const closed = vi.fn();
    render(
      <div>
        <span>editor</span>
        <CrashBoundary fallback={() => null} onError={closed}>
          <Broken />
        </CrashBoundary>
      </div>,
    );
    expect(closed).toHaveBeenCalledOnce();
    expect(screen.getByText('editor')).toBeTruthy();
    act(() => {
      render(
        <CrashBoundary>
          <Broken />
        </CrashBoundary>,
      );
    });
    expect(screen.getByText('Something went wrong in ZORQ Studio')).toBeTruthy();
    expect(screen.getByText('render failed')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Reload editor' })).toBeTruthy();
  });
});

describe('data move texts', () => {
  const state = { from: '/old', to: '/new', done: 0, total: 0, current: '', note: null as string | null, failed: false };
  it.each([
    [{}, 'Getting ready…', 0],
    [{ done: 1536 * 2 ** 20, total: 3 * 2 ** 30, current: 'models' }, '1.5 GB of 3.0 GB · models', 0.5],
    [{ note: 'done' }, 'Done. Starting ZORQ…', 1],
    [{ note: 'locked', failed: true, done: 5, total: 4 }, "Some of it couldn't be moved.", 1],
  ])('%j reads %s', (change, line, fraction) => {
    const s = { ...state, ...change };
    expect(move_status_line(s)).toBe(line);
    expect(move_fraction(s)).toBe(fraction);
  });
});

describe('editor shortcuts', () => {
  const input = document.createElement('input');
  const div = document.createElement('div');
  it.each([
    ['z', false, div, 'undo'],
    ['Z', true, div, 'redo'],
    ['y', false, div, 'redo'],
    ['d', false, div, 'duplicate'],
    ['z', false, input, undefined],
    ['c', false, input, undefined],
    ['s', false, input, 'save'],
    ['S', true, input, 'saveAs'],
    ['o', false, input, 'open'],
    ['k', false, input, 'search'],
    ['g', false, div, 'group'],
    ['g', false, input, undefined],
  ])('Ctrl+%s (shift %s) in %s is %s', (key, shiftKey, target, action) => {
    expect(shortcut_of({ key, ctrlKey: true, metaKey: false, shiftKey, target })).toBe(action);
  });

  it('opens the quick-add menu on Space or Tab outside text fields', () => {
    for (const key of [' ', 'Tab']) {
      expect(shortcut_of({ key, ctrlKey: false, metaKey: false, shiftKey: false, target: div })).toBe('quickAdd');
      expect(shortcut_of({ key, ctrlKey: false, metaKey: false, shiftKey: false, target: input })).toBeUndefined();
      expect(shortcut_of({ key, ctrlKey: true, metaKey: false, shiftKey: false, target: div })).toBeUndefined();
    }
  });

  it('leaves keys without Ctrl or Command to the canvas', () => {
    expect(shortcut_of({ key: 'z', ctrlKey: false, metaKey: false, shiftKey: false, target: div })).toBeUndefined();
    expect(shortcut_of({ key: 'z', ctrlKey: false, metaKey: true, shiftKey: false, target: div })).toBe('undo');
  });
});
