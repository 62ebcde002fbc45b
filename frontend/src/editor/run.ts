// Run state kept current by "zorq://run" events, and the graphs sent to run_graph.
import { idle_run_state, type RunState } from '../client/contexts';
import type { RunEvent } from '../client/types';
import type { ProjectDocument } from '../document/document';

/** "det: model folder missing" reads "model folder missing": the block is named apart. */
export function strip_block_prefix(error: string): string {
  return error.replace(/^[^:]+: /, '');
}

/**
 * Applies one run event. `restartsPending` counts "stopped" events of runs replaced by
 * "Apply changes", which must not end the new run.
 */
export function apply_run_event(
  state: RunState,
  event: RunEvent,
  restartsPending: number,
): { state: RunState; restartsPending: number } {
  switch (event.type) {
    case 'preview':
      return {
        state: { ...state, previews: { ...state.previews, [event.node]: { image: event.image, detections: event.detections } } },
        restartsPending,
      };
    case 'stats': {
      const stats: RunState['stats'] = {};
      for (const s of event.nodes ?? []) stats[s.node] = s;
      return { state: { ...state, stats }, restartsPending };
    }
    case 'log':
      return {
        state: { ...state, messages: { ...state.messages, [event.node]: { level: event.level, text: event.message } } },
        restartsPending,
      };
    case 'port_values': {
      const portValues = { ...state.portValues };
      for (const v of event.values ?? []) portValues[v.node] = { ...portValues[v.node], [v.port]: v.value };
      return { state: { ...state, portValues }, restartsPending };
    }
    case 'stopped': {
      if (restartsPending > 0) return { state, restartsPending: restartsPending - 1 };
      const next: RunState = { ...state, running: false };
      if (typeof event.error === 'string') {
        next.failure = { message: strip_block_prefix(event.error), node: event.node ?? undefined };
      }
      return { state: next, restartsPending };
    }
    default:
      return { state, restartsPending };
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
function run_core(doc: ProjectDocument): string {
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

export function needs_apply(
  running: boolean,
  sent: ProjectDocument | undefined,
  doc: ProjectDocument,
  targets: ReadonlySet<string> | undefined,
): boolean {
  if (!running || !sent) return false;
  return run_core(restricted_document(doc, targets)) !== run_core(sent);
}

/** Writes a pushed hot value into the sent graph, so it does not count as a change to apply. */
export function with_sent_param(sent: ProjectDocument, node: string, key: string, value: unknown): ProjectDocument {
  return {
    ...sent,
    nodes: sent.nodes.map((n) => (n.id === node ? { ...n, params: { ...n.params, [key]: value } } : n)),
  };
}
