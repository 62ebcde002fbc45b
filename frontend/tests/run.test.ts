import { afterEach, describe, expect, it, vi } from 'vitest';
import { idle_run_state } from '../src/client/contexts';
import type { ProjectDocument } from '../src/document/document';
import { ParamPusher } from '../src/editor/push';
import { apply_run_event, needs_apply, run_up_to_here, with_sent_param } from '../src/editor/run';

describe('run events', () => {
  it('keeps a replaced run going through its old stopped event, then ends on the next', () => {
    const running = idle_run_state(true);
    const dropped = apply_run_event(running, { type: 'stopped', error: null, node: null }, 1);
    expect(dropped).toEqual({ state: running, restartsPending: 0 });
    const ended = apply_run_event(running, { type: 'stopped', error: 'det: model folder missing', node: 'det' }, 0);
    expect(ended.state.running).toBe(false);
    expect(ended.state.failure).toEqual({ message: 'model folder missing', node: 'det' });
  });

  it('keeps the failure when a run ends without an error', () => {
    const failed = { ...idle_run_state(true), failure: { message: 'x', node: 'a' } };
    expect(apply_run_event(failed, { type: 'stopped', error: null, node: null }, 0).state.failure).toEqual({ message: 'x', node: 'a' });
  });

  it('replaces statistics whole and merges port values', () => {
    let s = idle_run_state(true);
    s = apply_run_event(s, { type: 'stats', nodes: [{ node: 'a', frames: 1, fps: 2, busy_ms: 3 }] }, 0).state;
    s = apply_run_event(s, { type: 'stats', nodes: [{ node: 'b', frames: 1, fps: null, busy_ms: 0 }] }, 0).state;
    expect(Object.keys(s.stats)).toEqual(['b']);
    const pic = { type: 'picture', width: 2, height: 2 };
    s = apply_run_event(s, { type: 'port_values', values: [{ node: 'a', port: 'frames', value: pic }] }, 0).state;
    s = apply_run_event(s, { type: 'port_values', values: [{ node: 'a', port: 'events', value: pic }] }, 0).state;
    expect(Object.keys(s.portValues.a)).toEqual(['frames', 'events']);
    s = apply_run_event(s, { type: 'log', node: 'a', level: 'warn', message: 'slow' }, 0).state;
    expect(s.messages.a).toEqual({ level: 'warn', text: 'slow' });
  });
});

const doc: ProjectDocument = {
  version: 1,
  nodes: [
    { id: 'cam', kind: 'source.media', params: { source: 'a' }, ui: { x: 0, y: 0 } },
    { id: 'det', kind: 'ai.detect', params: { threshold: 0.5 }, ui: { x: 10, y: 0 } },
    { id: 'out', kind: 'out.preview', params: {} },
    { id: 'lone', kind: 'out.csv', params: {}, ui: { x: 5, y: 5 } },
  ],
  edges: [
    { from: { node: 'cam', port: 'frames' }, to: { node: 'det', port: 'frames' } },
    { from: { node: 'det', port: 'frames' }, to: { node: 'out', port: 'frames' } },
  ],
};

describe('partial runs and Apply changes', () => {
  it('runs the chosen block and everything upstream, with its thumbnail on', () => {
    const partial = run_up_to_here(doc, new Set(['out']));
    expect(partial.nodes.map((n) => n.id)).toEqual(['cam', 'det', 'out']);
    expect(partial.nodes[2].ui).toEqual({ x: 0, y: 0, preview: true });
    expect(partial.edges.length).toBe(2);
    expect(run_up_to_here(doc, new Set(['det'])).edges).toEqual([doc.edges[0]]);
  });

  const edit = (id: string, params: Record<string, unknown>): ProjectDocument => ({
    ...doc,
    nodes: doc.nodes.map((n) => (n.id === id ? { ...n, params } : n)),
  });

  it('shows for a changed parameter and hides when it is changed back; moving never shows it', () => {
    expect(needs_apply(true, doc, edit('det', { threshold: 0.7 }), undefined)).toBe(true);
    expect(needs_apply(true, doc, edit('det', { threshold: 0.5 }), undefined)).toBe(false);
    const moved = { ...doc, nodes: doc.nodes.map((n) => ({ ...n, ui: { x: 99, y: 99 } })) };
    expect(needs_apply(true, doc, moved, undefined)).toBe(false);
    expect(needs_apply(false, doc, edit('det', { threshold: 0.7 }), undefined)).toBe(false);
  });

  it('compares only the partial graph of a partial run', () => {
    const sent = run_up_to_here(doc, new Set(['det']));
    expect(needs_apply(true, sent, edit('lone', { path: 'x' }), new Set(['det']))).toBe(false);
    expect(needs_apply(true, sent, edit('cam', { source: 'b' }), new Set(['det']))).toBe(true);
    expect(needs_apply(true, with_sent_param(sent, 'det', 'threshold', 0.9), edit('det', { threshold: 0.9 }), new Set(['det']))).toBe(false);
  });
});

describe('live parameter push', () => {
  afterEach(() => vi.useRealTimers());

  it('sends one call per block and key with the latest value, then replays paused folders', async () => {
    vi.useFakeTimers();
    const sent: unknown[][] = [];
    const commands: string[] = [];
    const results: (string | undefined)[] = [];
    const pusher = new ParamPusher(
      {
        set_node_param: async (node, key, value) => {
          sent.push([node, key, value]);
          if (key === 'bad') throw new Error('refused');
          return true;
        },
        node_command: async (node, command) => {
          commands.push(`${node}:${command}`);
        },
      },
      () => ['folder1'],
      (e) => results.push(e),
    );
    pusher.push('det', 'threshold', 0.6);
    await vi.advanceTimersByTimeAsync(100);
    pusher.push('det', 'threshold', 0.7);
    pusher.push('det', 'iou', 0.4);
    await vi.advanceTimersByTimeAsync(119);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([
      ['det', 'threshold', 0.7],
      ['det', 'iou', 0.4],
    ]);
    expect(commands).toEqual(['folder1:again', 'folder1:again']);
    pusher.push('det', 'bad', 1);
    await vi.advanceTimersByTimeAsync(120);
    expect(results.at(-1)).toBe('det: refused');
  });
});
