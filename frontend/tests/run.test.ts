import { afterEach, describe, expect, it, vi } from 'vitest';
import { idle_run_state } from '../src/client/contexts';
import type { ProjectDocument } from '../src/document/document';
import { ParamPusher } from '../src/editor/push';
import type { RunEvent } from '../src/client/types';
import { apply_run_event, needs_apply, remember_run, remembered_run, run_up_to_here, RunFollower, with_sent_param } from '../src/editor/run';

describe('run events', () => {
  const stopped = (run: number | undefined, error: string | null = null, node: string | null = null): RunEvent =>
    ({ type: 'stopped', error, node, run }) as RunEvent;
  const stats = (run: number): RunEvent => ({ type: 'stats', nodes: [], run });

  it('ends a run with the block prefix taken off its error, and keeps a failure when it ends cleanly', () => {
    const ended = apply_run_event(idle_run_state(true), stopped(1, 'det: model folder missing', 'det'));
    expect(ended.running).toBe(false);
    expect(ended.failure).toEqual({ message: 'model folder missing', node: 'det' });
    const failed = { ...idle_run_state(true), failure: { message: 'x', node: 'a' } };
    expect(apply_run_event(failed, stopped(1)).failure).toEqual({ message: 'x', node: 'a' });
  });

  it('replaces statistics whole and merges port values', () => {
    let s = idle_run_state(true);
    s = apply_run_event(s, { type: 'stats', nodes: [{ node: 'a', frames: 1, fps: 2, busy_ms: 3 }] });
    s = apply_run_event(s, { type: 'stats', nodes: [{ node: 'b', frames: 1, fps: null, busy_ms: 0 }] });
    expect(Object.keys(s.stats)).toEqual(['b']);
    const pic = { type: 'picture', width: 2, height: 2 };
    s = apply_run_event(s, { type: 'port_values', values: [{ node: 'a', port: 'frames', value: pic }] });
    s = apply_run_event(s, { type: 'port_values', values: [{ node: 'a', port: 'events', value: pic }] });
    expect(Object.keys(s.portValues.a)).toEqual(['frames', 'events']);
    s = apply_run_event(s, { type: 'log', node: 'a', level: 'warn', message: 'slow' });
    expect(s.messages.a).toEqual({ level: 'warn', text: 'slow' });
  });

  /** Steps of a page: its starts and their answers, graph_running's answers and the events. */
  type Step = ['start'] | ['answer', number] | ['refused'] | ['current', number | undefined] | ['event', RunEvent];
  /** What the page shows after each step: its own run, another page's, or none. */
  type Shown = 'running' | 'elsewhere' | '-';
  function follow(steps: Step[], remembered = 0): Shown[] {
    const f = new RunFollower(remembered);
    let s = idle_run_state();
    const seen: Shown[] = [];
    for (const step of steps) {
      if (step[0] === 'start') {
        s = idle_run_state(true);
        f.started();
      } else if (step[0] === 'answer') s = f.answered(s, step[1]);
      else if (step[0] === 'refused') s = { ...f.answered(s, undefined), running: false };
      else if (step[0] === 'current') s = f.current(s, step[1]);
      else s = f.event(s, step[1]);
      seen.push(s.running ? 'running' : s.elsewhere ? 'elsewhere' : '-');
    }
    return seen;
  }

  it.each<[string, Step[], number, Shown[]]>([
    [
      'a restart: the replaced run ends before the answer, the new one on Stop',
      [['start'], ['answer', 1], ['start'], ['event', stopped(1)], ['answer', 2], ['event', stats(2)], ['event', stopped(2)]],
      0,
      ['running', 'running', 'running', 'running', 'running', 'running', '-'],
    ],
    [
      'a restart whose old end comes after the answer',
      [['start'], ['answer', 4], ['start'], ['answer', 5], ['event', stopped(4)], ['event', stopped(5)]],
      0,
      ['running', 'running', 'running', 'running', 'running', '-'],
    ],
    [
      'a new run that fails before its start is answered',
      [['start'], ['answer', 1], ['start'], ['event', stopped(1)], ['event', stopped(2, 'det: boom', 'det')], ['answer', 2]],
      0,
      ['running', 'running', 'running', 'running', 'running', '-'],
    ],
    [
      'this tab reloaded during its run 7, stopped from it',
      [['current', 7], ['event', stats(7)], ['event', stopped(7)]],
      7,
      ['running', 'running', '-'],
    ],
    [
      'another tab loaded during run 7: it is not this graph',
      [['current', 7], ['event', stats(7)], ['event', stopped(7)]],
      0,
      ['elsewhere', 'elsewhere', '-'],
    ],
    [
      'a page loaded during run 7 that starts its own before it heard of it',
      [['start'], ['event', stopped(7)], ['current', 7], ['answer', 8], ['event', stopped(8)]],
      0,
      ['running', 'running', 'running', 'running', '-'],
    ],
    [
      'an answer about a run whose end already came',
      [['event', stopped(3)], ['current', 3]],
      0,
      ['-', '-'],
    ],
    [
      'a run started by another page, also after this page ran its own',
      [['event', stats(3)], ['event', stopped(3)], ['start'], ['answer', 4], ['event', stopped(4)], ['event', stats(5)], ['current', 5]],
      0,
      ['elsewhere', '-', 'running', 'running', '-', 'elsewhere', 'elsewhere'],
    ],
    [
      'another page starts a run that replaces this page\'s own',
      [['start'], ['answer', 2], ['event', stats(3)], ['event', stopped(2)], ['event', stopped(3)]],
      0,
      ['running', 'running', 'running', 'elsewhere', '-'],
    ],
    [
      'a refused start that left this tab\'s old run going',
      [['current', 2], ['start'], ['refused'], ['current', 2], ['event', stopped(2)]],
      2,
      ['running', 'running', '-', 'running', '-'],
    ],
    [
      'a refused start that left another tab\'s run going',
      [['current', 2], ['start'], ['refused'], ['current', 2], ['event', stopped(2)]],
      0,
      ['elsewhere', 'running', '-', 'elsewhere', '-'],
    ],
    ['nothing runs', [['current', undefined], ['event', stopped(undefined)]], 0, ['-', '-']],
  ])('%s', (_name, steps, remembered, shown) => {
    expect(follow(steps, remembered)).toEqual(shown);
  });

  it("keeps no other run's statistics or pictures on this page's blocks", () => {
    const f = new RunFollower(0);
    let s = f.event(idle_run_state(), { type: 'stats', nodes: [{ node: 'det', frames: 9, fps: 1, busy_ms: 1 }], run: 3 });
    s = f.event(s, { type: 'preview', node: 'det', image: 'data:,', detections: 1, run: 3 });
    expect(s.stats).toEqual({});
    expect(s.previews).toEqual({});
  });

  it('says how a run without an error ended: stopped from here, or by itself', () => {
    const f = new RunFollower(1);
    const stoppedHere = f.event({ ...idle_run_state(true), stopping: true }, stopped(1));
    expect([stoppedHere.running, stoppedHere.ended]).toEqual([false, 'stopped']);
    const g = new RunFollower(2);
    expect(g.event(idle_run_state(true), stopped(2)).ended).toBe('ended');
    expect(g.event(idle_run_state(true), stopped(2, 'det: boom', 'det')).ended).toBeUndefined();
  });

  it('remembers the run of this tab for one launch of the studio only', () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    expect(remembered_run('secret-a', storage)).toBe(0);
    remember_run('secret-a', 5, storage);
    expect(remembered_run('secret-a', storage)).toBe(5);
    expect(remembered_run('secret-b', storage)).toBe(0);
    expect(remembered_run(null, storage)).toBe(0);
    expect(store.get('zorq.run')).not.toContain('secret-a');
  });

  it('keeps the failure of a new run that failed before its start was answered', () => {
    const f = new RunFollower();
    f.started();
    let s = f.answered(idle_run_state(true), 1);
    f.started();
    s = f.event(s, stopped(1, 'old: gone', 'old'));
    s = f.event(s, stopped(2, 'det: boom', 'det'));
    s = f.answered(s, 2);
    expect(s.failure).toEqual({ message: 'boom', node: 'det' });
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

  it('shows for a thumbnail turned on or moved to another output, not for one turned off', () => {
    const ui = (id: string, extra: Record<string, unknown>): ProjectDocument => ({
      ...doc,
      nodes: doc.nodes.map((n) => (n.id === id ? { ...n, ui: { x: 1, y: 2, ...extra } } : n)),
    });
    const cases: [ProjectDocument, ProjectDocument, boolean][] = [
      [doc, ui('det', { preview: true }), true],
      [ui('det', { preview: true }), ui('det', { preview: true, preview_port: 'heatmap' }), true],
      [ui('det', { preview: true }), doc, false],
      [doc, ui('det', { preview_port: 'heatmap' }), false],
      [ui('det', { preview: true }), ui('det', { preview: true }), false],
    ];
    for (const [sent, now, shown] of cases) expect(needs_apply(true, sent, now, undefined), JSON.stringify(now.nodes[1].ui)).toBe(shown);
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
