// Run state kept current by "zorq://run" events, and the graphs sent to run_graph.
import { idle_run_state, type RunState } from '../client/contexts';
import type { RunEvent } from '../client/types';
import type { ProjectDocument } from '../document/document';

/** "det: model folder missing" reads "model folder missing": the block is named apart. */
export function strip_block_prefix(error: string): string {
  return error.replace(/^[^:]+: /, '');
}

/** Applies what one run event reports; which events count is `RunFollower`'s business. */
export function apply_run_event(state: RunState, event: RunEvent): RunState {
  switch (event.type) {
    case 'preview':
      return { ...state, previews: { ...state.previews, [event.node]: { image: event.image, detections: event.detections } } };
    case 'stats': {
      const stats: RunState['stats'] = {};
      for (const s of event.nodes ?? []) stats[s.node] = s;
      return { ...state, stats };
    }
    case 'log':
      return { ...state, messages: { ...state.messages, [event.node]: { level: event.level, text: event.message } } };
    case 'port_values': {
      const portValues = { ...state.portValues };
      for (const v of event.values ?? []) portValues[v.node] = { ...portValues[v.node], [v.port]: v.value };
      return { ...state, portValues };
    }
    case 'stopped': {
      const next: RunState = { ...state, running: false, stopping: false };
      if (typeof event.error === 'string') {
        next.failure = { message: strip_block_prefix(event.error), node: event.node ?? undefined };
      } else next.ended = state.stopping ? 'stopped' : 'ended';
      return next;
    }
    default:
      return state;
  }
}

/** The run number in an answer of run_graph or graph_running ({run}), if any. */
export function run_number(answer: unknown): number | undefined {
  const run = (answer as { run?: unknown } | null)?.run;
  return typeof run === 'number' && Number.isFinite(run) ? run : undefined;
}

/**
 * Keeps the run state in step with the back end's one live run, as far as it is this page's own.
 * The back end numbers its runs, tags each run event with the number and answers a start with
 * the new run's number. A page shows only the run it started last (`own`, which it may remember
 * from before a reload): events of other runs never touch its blocks, and a run another page
 * started shows as `elsewhere` until it ends. A "stopped" event of a run older than the page's
 * latest start ends a run that start replaced. While a start is unanswered the events of newer
 * runs wait until its number is known, since they may be its own.
 */
export class RunFollower {
  private own: number; // the number of this page's latest started run
  private ended = 0; // the highest run whose "stopped" event was handled
  private unanswered = 0;
  private held: RunEvent[] = [];

  constructor(own = 0) {
    this.own = own;
  }

  /** The number of the run this page started last (0: none). */
  get ownRun(): number {
    return this.own;
  }

  /** A run event as it arrives. */
  event(state: RunState, event: RunEvent): RunState {
    const run = typeof event.run === 'number' ? event.run : undefined;
    if (this.unanswered > 0 && (event.type === 'stopped' || (run !== undefined && run > this.own))) {
      this.held.push(event);
      return state;
    }
    if (event.type === 'stopped') return this.stopped(state, event);
    if (run === undefined) return apply_run_event(state, event);
    // The run a pending start replaces, or one already over: nothing of it is shown any more.
    if (run <= this.ended || run < this.own || this.unanswered > 0) return state;
    if (run > this.own) return state.elsewhere ? state : { ...state, elsewhere: true };
    return apply_run_event(state.running ? state : { ...state, running: true }, event);
  }

  /** run_graph was sent. */
  started(): void {
    this.unanswered += 1;
  }

  /** run_graph answered: the new run's number, or undefined when it was refused. */
  answered(state: RunState, run: number | undefined): RunState {
    this.unanswered = Math.max(0, this.unanswered - 1);
    if (run !== undefined) this.own = Math.max(this.own, run);
    if (this.unanswered > 0) return state;
    const held = this.held;
    this.held = [];
    return held.reduce((s, e) => this.event(s, e), state);
  }

  /** graph_running's answer: the run going in the back end, if any. */
  current(state: RunState, run: number | undefined): RunState {
    if (run === undefined || run <= this.ended) return state.elsewhere ? { ...state, elsewhere: false } : state;
    if (run === this.own) return state.running ? state : { ...state, running: true };
    if (run > this.own && this.unanswered === 0 && !state.elsewhere) return { ...state, elsewhere: true };
    return state;
  }

  private stopped(state: RunState, event: RunEvent): RunState {
    if (typeof event.run !== 'number') return apply_run_event(state, event);
    this.ended = Math.max(this.ended, event.run);
    if (event.run > this.own) return state.elsewhere ? { ...state, elsewhere: false } : state;
    if (event.run < this.own) return state;
    return apply_run_event(state, event);
  }
}

const RUN_KEY = 'zorq.run';

/** A short mark of one launch of the studio (its secret), so a reload never claims another launch's run. */
function launch_mark(token: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < token.length; i++) h = Math.imul(h ^ token.charCodeAt(i), 0x01000193) >>> 0;
  return h.toString(16);
}

// Storage can be refused (a page without it): the tab then forgets its run on reload.

/** The run this tab started last in this launch, kept across reloads of the tab (0: none). */
export function remembered_run(token: string | null, storage?: Pick<Storage, 'getItem'>): number {
  if (!token) return 0;
  try {
    const kept = JSON.parse((storage ?? globalThis.sessionStorage)?.getItem(RUN_KEY) ?? 'null') as { launch?: unknown; run?: unknown } | null;
    return kept && kept.launch === launch_mark(token) && typeof kept.run === 'number' ? kept.run : 0;
  } catch {
    return 0;
  }
}

export function remember_run(token: string | null, run: number, storage?: Pick<Storage, 'setItem'>): void {
  if (!token || run <= 0) return;
  try {
    (storage ?? globalThis.sessionStorage)?.setItem(RUN_KEY, JSON.stringify({ launch: launch_mark(token), run }));
  } catch {
    // not kept
  }
}

export function fresh_running_state(): RunState {
  return idle_run_state(true);
}

/** The chosen blocks and everything upstream of them; the chosen ones show their thumbnails. */
export function run_up_to_here(doc: ProjectDocument, chosen: ReadonlySet<string>): ProjectDocument {
  const keep = new Set(chosen);
  for (let grown = true; grown; ) {
    grown = false;
    for (const e of doc.edges) {
      if (keep.has(e.to.node) && !keep.has(e.from.node)) {
        keep.add(e.from.node);
        grown = true;
      }
    }
  }
  const nodes = doc.nodes
    .filter((n) => keep.has(n.id))
    .map((n) => (chosen.has(n.id) ? { ...n, ui: { ...(n.ui ?? { x: 0, y: 0 }), preview: true } } : n));
  const edges = doc.edges.filter((e) => keep.has(e.from.node) && keep.has(e.to.node));
  return { version: 1, nodes, edges };
}

/** What a restart would change: blocks (id, kind, params, in order) and wires. */
export function run_core(doc: ProjectDocument): string {
  return JSON.stringify([doc.nodes.map((n) => [n.id, n.kind, n.params]), doc.edges.map((e) => [e.from, e.to])]);
}

/** The graph "Apply changes" would send: the partial graph of the targets that still exist, else all. */
export function restricted_document(doc: ProjectDocument, targets: ReadonlySet<string> | undefined): ProjectDocument {
  if (targets) {
    const present = new Set(doc.nodes.filter((n) => targets.has(n.id)).map((n) => n.id));
    if (present.size > 0) return run_up_to_here(doc, present);
  }
  return doc;
}

/** The frame output a block's thumbnail shows, when it has one on ("" for its first). */
function thumbnail_of(node: ProjectDocument['nodes'][number]): string | undefined {
  return node.ui?.preview === true ? node.ui.preview_port ?? '' : undefined;
}

/**
 * A thumbnail turned on (or moved to another output) for a block of the run: the running graph
 * taps its pictures only from a restart, so the change waits for "Apply changes" like a setting.
 * Turning one off needs no restart.
 */
function thumbnail_added(current: ProjectDocument, sent: ProjectDocument): boolean {
  const before = new Map(sent.nodes.map((n) => [n.id, thumbnail_of(n)]));
  return current.nodes.some((n) => {
    const now = thumbnail_of(n);
    return now !== undefined && before.has(n.id) && before.get(n.id) !== now;
  });
}

export function needs_apply(
  running: boolean,
  sent: ProjectDocument | undefined,
  doc: ProjectDocument,
  targets: ReadonlySet<string> | undefined,
): boolean {
  if (!running || !sent) return false;
  const current = restricted_document(doc, targets);
  return run_core(current) !== run_core(sent) || thumbnail_added(current, sent);
}

/** Writes a pushed hot value into the sent graph, so it does not count as a change to apply. */
export function with_sent_param(sent: ProjectDocument, node: string, key: string, value: unknown): ProjectDocument {
  return {
    ...sent,
    nodes: sent.nodes.map((n) => (n.id === node ? { ...n, params: { ...n.params, [key]: value } } : n)),
  };
}
