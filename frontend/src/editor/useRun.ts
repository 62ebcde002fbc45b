import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type Dispatch, type MutableRefObject, type SetStateAction } from 'react';
import { launchToken } from '../client/bridge';
import { as_ui_error, type ApiClient } from '../client/client';
import { idle_run_state, type RunState, type RunStateView } from '../client/contexts';
import { parent_folder } from '../client/display';
import type { RunEvent } from '../client/types';
import type { BlockItem, ProjectDocument } from '../document/document';
import { useModelStore } from '../models/store';
import { ParamPusher } from './push';
import {
  fresh_running_state,
  needs_apply,
  remember_run,
  remembered_run,
  restricted_document,
  run_core,
  run_number,
  run_up_to_here,
  RunFollower,
  with_sent_param,
} from './run';
import type { StatusMessage } from './RunStatusChip';
import type { Latest } from './useDocument';

interface RunInputs {
  client: ApiClient;
  latest: MutableRefObject<Latest>;
  doc: ProjectDocument;
  docText: string;
  currentPath: string | null;
  setBlocks: Dispatch<SetStateAction<BlockItem[]>>;
  setStatus: Dispatch<SetStateAction<StatusMessage | undefined>>;
  fail: (e: unknown) => void;
}

/** The graph's run: starting, following, stopping it, and the parameters pushed while it runs. */
export function useRun({ client, latest, doc, docText, currentPath, setBlocks, setStatus, fail }: RunInputs) {
  const runRef = useRef<RunState>(idle_run_state());
  const [runState, setRunStateRaw] = useState<RunState>(runRef.current);
  // The run this tab started, remembered across a reload of the tab: a reloaded page still
  // shows and stops its own run, a page of another tab does not take it for its own.
  const follower = useRef<RunFollower>(null as unknown as RunFollower);
  follower.current ??= new RunFollower(remembered_run(launchToken()));
  const [sentGraph, setSentGraph] = useState<ProjectDocument | undefined>();
  const [targets, setTargets] = useState<ReadonlySet<string> | undefined>();
  const [pushError, setPushError] = useState<string | undefined>();
  const [modelProblems, setModelProblems] = useState<Record<string, string>>({});
  const paused = useRef(new Set<string>());
  const modelStore = useModelStore();
  // An install, removal or import can mend or break a block's model: the check runs again.
  const modelChanges = useSyncExternalStore(modelStore.watch, () => modelStore.snapshot.changes);

  const setRun = useCallback((next: RunState | ((s: RunState) => RunState)) => {
    runRef.current = typeof next === 'function' ? next(runRef.current) : next;
    setRunStateRaw(runRef.current);
  }, []);

  const pusher = useMemo(
    () => new ParamPusher(client, () => paused.current, (error) => setPushError(error)),
    [client],
  );

  /** Forgets the last run's graph and outcome when another document is opened. */
  const documentReplaced = useCallback(() => {
    if (!runRef.current.running) {
      setSentGraph(undefined);
      setTargets(undefined);
    }
    setRun((s) => ({ ...idle_run_state(s.running), elsewhere: s.elsewhere }));
  }, [setRun]);

  // A change to the graph (blocks, settings, wires) makes the last outcome stale; moving blocks,
  // by hand or to make room for a grown one, does not.
  const core = useMemo(() => run_core(doc), [doc]);
  const seenCore = useRef(core);
  useEffect(() => {
    if (seenCore.current === core) return;
    seenCore.current = core;
    setStatus(undefined);
    if (runRef.current.failure || runRef.current.ended) setRun((s) => ({ ...s, failure: undefined, ended: undefined }));
  }, [core, setRun, setStatus]);

  const problemsWait = useRef(0);
  useEffect(() => {
    const mine = ++problemsWait.current;
    if (runState.running) return;
    const timer = window.setTimeout(() => {
      void client.model_problems(latest.current.docText, latest.current.currentPath).then((problems) => {
        if (problemsWait.current === mine) setModelProblems(problems);
      });
    }, 400);
    return () => window.clearTimeout(timer);
  }, [client, latest, docText, currentPath, runState.running, modelChanges]);

  /** Asks the back end whether a graph runs: a page loaded during a run, or a refused start. */
  const followCurrentRun = () =>
    void client.graph_running().then((answer) => setRun((s) => follower.current.current(s, run_number(answer))));

  const startRun = (graph: ProjectDocument) => {
    setRun(fresh_running_state());
    setSentGraph(graph);
    follower.current.started();
    client.run_graph(JSON.stringify(graph), latest.current.currentPath).then(
      (answer) => {
        setRun((s) => follower.current.answered(s, run_number(answer)));
        remember_run(launchToken(), follower.current.ownRun);
      },
      (e) => {
        setRun((s) => ({ ...follower.current.answered(s, undefined), running: false, failure: as_ui_error(e) }));
        // A graph that was no graph at all left the previous run going.
        followCurrentRun();
      },
    );
  };

  const run = (chosen?: ReadonlySet<string>) => {
    setStatus(undefined);
    setPushError(undefined);
    paused.current.clear();
    const graph = chosen ? run_up_to_here(latest.current.doc, chosen) : latest.current.doc;
    setTargets(chosen ? new Set(chosen) : undefined);
    startRun(graph);
  };

  const applyChanges = () => {
    if (!runRef.current.running) return;
    setPushError(undefined);
    paused.current.clear();
    startRun(restricted_document(latest.current.doc, targets));
  };

  /** Stops the back end's run: this page's own, or (from the status chip) another tab's. */
  const stop = () => {
    if (runRef.current.running) setRun((s) => ({ ...s, stopping: true }));
    client.stop_graph().catch(fail);
  };

  const validate = async () => {
    const result = await client.validate_graph(latest.current.docText);
    setStatus(result);
    setRun((s) => ({ ...s, ended: undefined, ...(!result.ok && result.node ? { failure: { message: result.message, node: result.node } } : {}) }));
  };

  const onRunEvent = (event: RunEvent) => {
    const next = follower.current.event(runRef.current, event);
    if (next !== runRef.current) setRun(next);
  };

  const updateParams = (id: string, patch: Record<string, unknown>) => {
    const block = latest.current.blocks.find((b) => b.id === id);
    if (!block) return;
    setBlocks((bs) => bs.map((b) => (b.id === id ? { ...b, data: { ...b.data, params: { ...b.data.params, ...patch } } } : b)));
    if (!runRef.current.running) return;
    const sent = latest.current.sentGraph;
    if (sent && !sent.nodes.some((n) => n.id === id)) return;
    const spec = latest.current.registry[block.data.kind];
    let next = sent;
    for (const [key, value] of Object.entries(patch)) {
      if (!spec?.params.find((p) => p.key === key)?.hot) continue;
      if (next) next = with_sent_param(next, id, key, value);
      pusher.push(id, key, value);
    }
    if (next !== sent) setSentGraph(next);
  };

  const runView = useMemo<RunStateView>(
    () => ({
      ...runState,
      modelProblems,
      projectDir: parent_folder(currentPath),
      inRun: sentGraph ? new Set(sentGraph.nodes.map((n) => n.id)) : undefined,
      partialRun: targets !== undefined,
    }),
    [runState, modelProblems, currentPath, sentGraph, targets],
  );

  return {
    runState,
    runView,
    sentGraph,
    pushError,
    modelProblems,
    paused,
    showApply: needs_apply(runState.running, sentGraph, doc, targets),
    documentReplaced,
    followCurrentRun,
    run,
    applyChanges,
    stop,
    validate,
    onRunEvent,
    updateParams,
  };
}
