// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiClient } from '../src/client/client';
import {
  confirm_discard,
  DISCARD_QUESTION,
  OPEN_PATH_QUESTION,
  open_project,
  SAVE_PATH_QUESTION,
  save_project,
} from '../src/document/fileio';
import { StarterGraph } from '../src/document/document';
import { fakeBridge } from './fakes';

const project = JSON.stringify({ version: 1, nodes: [], edges: [] });

/** A back end started without a window: every command but the window's. */
function windowless(more: Record<string, (args: unknown) => unknown> = {}) {
  const files = new Map<string, string>([['/work/line.zorq', project]]);
  return fakeBridge({
    zorq_folders: () => ({ projects: '/work' }),
    read_graph_file: (a) => {
      const text = files.get((a as { path: string }).path);
      if (text === undefined) throw `cannot open ${(a as { path: string }).path}: No such file or directory`;
      return text;
    },
    save_project: (a) => {
      const { path, contents } = a as { path: string; contents: string };
      files.set(path, contents);
      return [];
    },
    ...more,
  });
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('window services', () => {
  it.each([
    ['no back end', null, false],
    ['a back end without a window', windowless().bridge, false],
    ['a window', fakeBridge({ window_set_title: () => null }).bridge, true],
    // A window that refuses the title for another reason still has its services.
    ['a window that refuses the title', fakeBridge({ window_set_title: () => Promise.reject('busy') }).bridge, true],
  ])('are %s: %s', async (_n, bridge, expected) => {
    const client = new ApiClient(bridge);
    expect(client.hasWindow).toBe(bridge ? undefined : false);
    expect(await client.window_services()).toBe(expected);
    expect(client.hasWindow).toBe(expected);
  });

  it('are asked once, by the title call', async () => {
    const fake = fakeBridge({ window_set_title: () => null });
    const client = new ApiClient(fake.bridge);
    await client.window_set_title('line.zorq — ZORQ Studio');
    await client.window_services();
    await client.window_services();
    expect(fake.calls).toEqual([['window_set_title', { title: 'line.zorq — ZORQ Studio' }]]);
  });
});

describe('project files without a window', () => {
  it('opens a typed path through the back end, starting from the projects folder', async () => {
    const fake = windowless();
    const prompt = vi.spyOn(window, 'prompt').mockReturnValue(' /work/line.zorq ');
    const opened = await open_project(new ApiClient(fake.bridge), null);
    expect(prompt).toHaveBeenCalledWith(OPEN_PATH_QUESTION, '/work/');
    expect(opened).toEqual({ path: '/work/line.zorq', document: JSON.parse(project) });
    expect(fake.calls.map(([c]) => c)).not.toContain('dialog_open');
  });

  it('opens nothing when the question is cancelled, and names a path that is not whole', async () => {
    const fake = windowless();
    const client = new ApiClient(fake.bridge);
    vi.spyOn(window, 'prompt').mockReturnValueOnce(null).mockReturnValueOnce('line.zorq');
    expect(await open_project(client, null)).toBeUndefined();
    await expect(open_project(client, null)).rejects.toThrow(/^line\.zorq is not a whole path/);
    expect(fake.calls.map(([c]) => c)).not.toContain('read_graph_file');
  });

  it('saves under a typed path proposed beside the current project', async () => {
    const fake = windowless();
    const prompt = vi.spyOn(window, 'prompt').mockReturnValue('/work/new.zorq');
    const saved = await save_project(new ApiClient(fake.bridge), StarterGraph, null, 'C:\\lines\\old.zorq');
    expect(prompt).toHaveBeenCalledWith(SAVE_PATH_QUESTION, 'C:\\lines\\untitled.zorq');
    expect(saved?.path).toBe('/work/new.zorq');
    const write = fake.calls.find(([c]) => c === 'save_project')!;
    expect(JSON.parse((write[1] as { contents: string }).contents)).toEqual(JSON.parse(JSON.stringify(StarterGraph)));
    expect((write[1] as { projectPath: string }).projectPath).toBe('C:\\lines\\old.zorq');
  });

  it('saved under another folder, applies the settings the back end rewrote; saved in place, sends its own path', async () => {
    const fake = windowless({
      save_project: (a) => {
        const { projectPath, path } = a as { projectPath: string | null; path: string };
        if (projectPath === path) return [];
        expect([projectPath, path]).toEqual([null, '/work/x/p.zorq']);
        return [{ node: 'pics', key: 'folder', value: '/data/projects/pics' }];
      },
    });
    vi.spyOn(window, 'prompt').mockReturnValue('/work/x/p.zorq');
    const doc = {
      version: 1 as const,
      nodes: [
        { id: 'anom', kind: 'ai.anomaly', params: { model: 'models/parts-anomaly', device: 'cpu' } },
        { id: 'pics', kind: 'source.folder', params: { folder: 'pics' } },
      ],
      edges: [],
    };
    const client = new ApiClient(fake.bridge);
    const saved = await save_project(client, doc, null, null);
    const sent = JSON.parse((fake.calls.find(([c]) => c === 'save_project')![1] as { contents: string }).contents);
    expect(sent).toEqual(doc);
    expect(saved?.document.nodes[0]).toEqual(doc.nodes[0]);
    expect(saved?.document.nodes[1].params).toEqual({ folder: '/data/projects/pics' });
    expect(saved?.relinked).toHaveLength(1);
    expect(doc.nodes[1].params.folder).toBe('pics');

    fake.calls.length = 0;
    expect((await save_project(client, saved!.document, '/work/x/p.zorq', '/work/x/p.zorq'))?.relinked).toEqual([]);
    expect(fake.calls.map(([c]) => c)).toEqual(['save_project']);
  });

  it('names the refusal of the back end', async () => {
    const fake = windowless({ save_project: () => Promise.reject('cannot save /work/x/p.zorq: Permission denied') });
    await expect(save_project(new ApiClient(fake.bridge), StarterGraph, '/work/x/p.zorq', null)).rejects.toThrow(
      'cannot save /work/x/p.zorq: Permission denied',
    );
  });

  it('asks before discarding with the browser question', async () => {
    const fake = windowless();
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    expect(await confirm_discard(new ApiClient(fake.bridge))).toBe(true);
    expect(confirm).toHaveBeenCalledWith(DISCARD_QUESTION);
    expect(fake.calls.map(([c]) => c)).not.toContain('dialog_ask');
  });
});

describe('project files with a window', () => {
  it('uses the shell dialogs and never the browser questions', async () => {
    const fake = fakeBridge({
      window_set_title: () => null,
      zorq_folders: () => ({ projects: '/work' }),
      dialog_open: () => '/work/line.zorq',
      dialog_ask: () => true,
      read_graph_file: () => project,
    });
    const prompt = vi.spyOn(window, 'prompt');
    const confirm = vi.spyOn(window, 'confirm');
    const client = new ApiClient(fake.bridge);
    expect((await open_project(client, null))?.path).toBe('/work/line.zorq');
    expect(await confirm_discard(client)).toBe(true);
    expect(prompt).not.toHaveBeenCalled();
    expect(confirm).not.toHaveBeenCalled();
    expect(fake.calls.find(([c]) => c === 'dialog_open')![1]).toEqual({
      filters: [{ name: 'ZORQ project', extensions: ['zorq', 'json'] }],
      defaultPath: '/work',
    });
  });
});
