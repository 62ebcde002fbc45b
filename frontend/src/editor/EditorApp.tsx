import { applyEdgeChanges, applyNodeChanges, useReactFlow, type Connection, type EdgeChange, type NodeChange } from '@xyflow/react';
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import { BlockActionsContext, type BlockActions } from '../canvas/actions';
import { can_connect, connect_wire } from '../canvas/connect';
import { GraphCanvas } from '../canvas/GraphCanvas';
import { default_params, BuiltinCatalog } from '../client/catalog';
import { api, as_ui_error, rejection_text } from '../client/client';
import {
  DirectionContext,
  idle_run_state,
  RegistryContext,
  RunStateContext,
  type Direction,
  type RunState,
  type RunStateView,
} from '../client/contexts';
import { CrashBoundary } from '../client/CrashBoundary';
import { file_name, parent_folder } from '../client/display';
import type { DroppedBlock, Registry, RunEvent } from '../client/types';
import { AutosaveBanner } from '../document/AutosaveBanner';
import {
  block_item,
  compact_text,
  EmptyDocument,
  normalized_json,
  read_document,
  StarterGraph,
  turn_position,
  unique_block_id,
  wanted_block_id,
  wire_item,
  write_document,
  type BlockItem,
  type GroupRecord,
  type NoteRecord,
  type ProjectDocument,
  type WireItem,
} from '../document/document';
import { confirm_discard, open_project, read_project, save_project } from '../document/fileio';
import { fragment_of, parse_fragment, place_fragment, type GraphFragment } from '../document/fragment';
import { read_autosave, remove_autosave, write_autosave, type AutosaveRecord } from '../document/storage';
import { UndoHistory } from '../document/undo';
import { EditorActionsContext, type EditorActions } from './actions';
import { GraphJsonDialog } from './GraphJsonDialog';
import { ParamPusher } from './push';
import { apply_run_event, fresh_running_state, needs_apply, restricted_document, run_up_to_here, with_sent_param } from './run';
import { RunStatusChip, type StatusMessage } from './RunStatusChip';
import { shortcut_of } from './shortcuts';
import { TopBar } from './TopBar';

const NOTHING_TO_ADD = 'Nothing to add: drop pictures, a folder, a video, a model folder or an .zorq project';
const STARTER_TEXT = normalized_json(StarterGraph);

function initial_offer(): AutosaveRecord | undefined {
  const record = read_autosave();
  return record && record.json !== STARTER_TEXT ? record : undefined;
}

const deselect = (b: BlockItem) => (b.selected ? { ...b, selected: false } : b);

export function EditorApp() {
  const client = api();
  const flow = useReactFlow<BlockItem, WireItem>();
  const starter = useMemo(() => read_document(StarterGraph), []);

  // Document
  const [blocks, setBlocks] = useState<BlockItem[]>(starter.blocks);
  const [wires, setWires] = useState<WireItem[]>(starter.wires);
  const [direction, setDirection] = useState<Direction>(starter.direction);
  const [notes, setNotes] = useState<NoteRecord[]>(starter.notes);
  const [groups, setGroups] = useState<GroupRecord[]>(starter.groups);
  const [currentPath, setCurrentPath] = useState<string | null>(null);
  const [savedJson, setSavedJson] = useState(STARTER_TEXT);
  const [offer, setOffer] = useState<AutosaveRecord | undefined>(initial_offer);
  const history = useRef(new UndoHistory());
  const undoRef = useRef(STARTER_TEXT);
  const [, historyChanged] = useReducer((n: number) => n + 1, 0);
  const [dragging, setDragging] = useState(false);
  const pointer = useRef({ x: 400, y: 300 });
  const copied = useRef<GraphFragment | undefined>(undefined);

  // Registry and run
  const [registry, setRegistry] = useState<Registry>(BuiltinCatalog);
  const runRef = useRef<RunState>(idle_run_state());
  const [runState, setRunStateRaw] = useState<RunState>(runRef.current);
  const restartsPending = useRef(0);
  const [sentGraph, setSentGraph] = useState<ProjectDocument | undefined>();
  const [targets, setTargets] = useState<ReadonlySet<string> | undefined>();
  const [status, setStatus] = useState<StatusMessage | undefined>();
  const [pushError, setPushError] = useState<string | undefined>();
  const [modelProblems, setModelProblems] = useState<Record<string, string>>({});
  const paused = useRef(new Set<string>());
  const [jsonOpen, setJsonOpen] = useState(false);
  const [chains, setChains] = useState<unknown[]>([]);

  const doc = useMemo(
    () => write_document({ blocks, wires, direction, notes, groups }),
    [blocks, wires, direction, notes, groups],
  );
  const docText = useMemo(() => compact_text(doc), [doc]);
  const dirty = docText !== savedJson;

  const setRun = useCallback((next: RunState | ((s: RunState) => RunState)) => {
    runRef.current = typeof next === 'function' ? next(runRef.current) : next;
    setRunStateRaw(runRef.current);
  }, []);

  // Latest values for handlers called from long-lived subscriptions and timers.
  const latest = useRef({ doc, docText, dirty, currentPath, blocks, sentGraph, registry });
  latest.current = { doc, docText, dirty, currentPath, blocks, sentGraph, registry };

  const fail = useCallback((e: unknown) => {
    setStatus({ ok: false, message: e instanceof Error ? e.message : rejection_text(e) });
  }, []);

  const pusher = useMemo(
    () => new ParamPusher(client, () => paused.current, (error) => setPushError(error)),
    [client],
  );

  // --- Loading documents ---------------------------------------------------------------

  /** Replaces the content without recording the load as an edit; throws when it is no graph. */
  const loadDocument = useCallback((value: unknown) => {
    const content = read_document(value);
    setBlocks(content.blocks);
    setWires(content.wires);
    setDirection(content.direction);
    setNotes(content.notes);
    setGroups(content.groups);
    undoRef.current = normalized_json(value);
  }, []);

  const openDocument = useCallback(
    (value: unknown, path: string | null) => {
      loadDocument(value);
      setCurrentPath(path);
      setSavedJson(normalized_json(value));
      history.current.clear();
      historyChanged();
      if (!runRef.current.running) {
        setSentGraph(undefined);
        setTargets(undefined);
      }
      setRun((s) => idle_run_state(s.running));
      window.setTimeout(() => void flow.fitView({ padding: 0.3, duration: 200 }), 50);
    },
    [flow, loadDocument, setRun],
  );

  // --- Undo ------------------------------------------------------------------------------

  useEffect(() => {
    if (dragging) return;
    const timer = window.setTimeout(() => {
      const current = latest.current.docText;
      if (current !== undoRef.current) {
        history.current.record(undoRef.current);
        undoRef.current = current;
        historyChanged();
      }
    }, 250);
    return () => window.clearTimeout(timer);
  }, [docText, dragging]);

  const step = (direction: 'undo' | 'redo') => {
    const current = latest.current.docText;
    if (current !== undoRef.current) {
      history.current.record(undoRef.current);
      undoRef.current = current;
    }
    const entry = direction === 'undo' ? history.current.undo(current) : history.current.redo(current);
    if (entry !== undefined) loadDocument(JSON.parse(entry));
    historyChanged();
  };
  const canUndo = history.current.canUndo || docText !== undoRef.current;
  const canRedo = history.current.canRedo;

  // --- Autosave ----------------------------------------------------------------------------

  useEffect(() => {
    if (offer) return;
    if (!dirty) {
      remove_autosave();
      return;
    }
    const timer = window.setTimeout(() => write_autosave(currentPath, docText), 1000);
    return () => window.clearTimeout(timer);
  }, [docText, currentPath, dirty, offer]);

  const restore = () => {
    if (!offer) return;
    try {
      loadDocument(JSON.parse(offer.json));
      setCurrentPath(offer.path);
    } catch (e) {
      fail(e);
    }
    setOffer(undefined);
  };

  const discardOffer = () => {
    remove_autosave();
    setOffer(undefined);
  };

  // --- Title, clearing and the model check ---------------------------------------------------

  useEffect(() => {
    const title = `${currentPath ? file_name(currentPath) : 'Untitled'}${dirty ? ' •' : ''} — ZORQ Studio`;
    document.title = title;
    if (client.inShell) client.window_set_title(title).catch(() => {});
  }, [client, currentPath, dirty]);

  const seenText = useRef(docText);
  useEffect(() => {
    if (seenText.current === docText) return;
    seenText.current = docText;
    setStatus(undefined);
    if (runRef.current.failure) setRun((s) => ({ ...s, failure: undefined }));
  }, [docText, setRun]);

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
  }, [client, docText, currentPath, runState.running]);

  // --- Files ------------------------------------------------------------------------------------

  const newDocument = async () => {
    if (latest.current.dirty && !(await confirm_discard(client))) return;
    openDocument(EmptyDocument, null);
  };

  const open = async () => {
    if (latest.current.dirty && !(await confirm_discard(client))) return;
    try {
      const opened = await open_project(client, latest.current.currentPath);
      if (opened) openDocument(opened.document, opened.path);
    } catch (e) {
      fail(e);
    }
  };

  const save = async (asNew: boolean) => {
    const { doc: startDoc, docText: startText, currentPath: path } = latest.current;
    try {
      const written = await save_project(client, startDoc, asNew ? null : path, path);
      if (written === undefined) return;
      setCurrentPath(written);
      setSavedJson(startText);
      remove_autosave();
    } catch (e) {
      fail(e);
    }
  };

  const dropFiles = async ({ paths, position }: { paths: string[]; position?: { x: number; y: number } }) => {
    if (paths.length === 0) return;
    const project = paths.find((p) => p.toLowerCase().endsWith('.zorq'));
    if (project) {
      if (latest.current.dirty && !(await confirm_discard(client))) return;
      try {
        const opened = await read_project(client, project);
        openDocument(opened.document, opened.path);
      } catch (e) {
        fail(e);
      }
      return;
    }
    let suggestions: DroppedBlock[] = [];
    try {
      const reply = await client.dropped_blocks(paths);
      if (Array.isArray(reply)) suggestions = reply;
    } catch {
      // no suggestion
    }
    if (suggestions.length === 0) {
      setStatus({ ok: false, message: NOTHING_TO_ADD });
      return;
    }
    const ratio = window.devicePixelRatio || 1;
    const screen = position ? { x: position.x / ratio, y: position.y / ratio } : pointer.current;
    const at = flow.screenToFlowPosition(screen);
    const used = new Set(latest.current.blocks.map((b) => b.id));
    const reg = latest.current.registry;
    const added: BlockItem[] = suggestions.map((s, i) => {
      const id = unique_block_id(wanted_block_id(s.kind), used);
      used.add(id);
      return {
        id,
        type: 'block',
        position: { x: at.x - 100, y: at.y - 30 + 140 * i },
        selected: true,
        data: { kind: s.kind, params: { ...default_params(reg, s.kind), ...(s.params ?? {}) } },
      };
    });
    setBlocks((bs) => [...bs.map(deselect), ...added]);
  };

  // --- Copy and paste -------------------------------------------------------------------------

  const selectedIds = () => new Set(latest.current.blocks.filter((b) => b.selected).map((b) => b.id));

  const insertFragment = (fragment: GraphFragment, at: { x: number; y: number }) => {
    const placed = place_fragment(fragment, new Set(latest.current.blocks.map((b) => b.id)), at);
    const added = placed.nodes.map((n, i) => ({ ...block_item(n, i), selected: true }));
    setBlocks((bs) => [...bs.map(deselect), ...added]);
    setWires((ws) => placed.edges.map(wire_item).reduce((acc, w) => connect_wire(acc, w), ws));
  };

  const copy = (): boolean => {
    const fragment = fragment_of(latest.current.doc, selectedIds());
    if (!fragment) return false;
    copied.current = fragment;
    navigator.clipboard?.writeText(JSON.stringify(fragment)).catch(() => {});
    return true;
  };

  const paste = async () => {
    let fragment: GraphFragment | undefined;
    try {
      fragment = parse_fragment(await navigator.clipboard.readText());
    } catch {
      // no clipboard: use the in-memory copy
    }
    fragment ??= copied.current;
    if (fragment) insertFragment(fragment, flow.screenToFlowPosition(pointer.current));
  };

  const cut = () => {
    const ids = selectedIds();
    if (!copy()) return;
    setBlocks((bs) => bs.filter((b) => !ids.has(b.id)));
    setWires((ws) => ws.filter((w) => !ids.has(w.source) && !ids.has(w.target)));
  };

  const duplicate = () => {
    const ids = selectedIds();
    const fragment = fragment_of(latest.current.doc, ids);
    if (!fragment) return;
    const chosen = latest.current.blocks.filter((b) => ids.has(b.id));
    const minX = Math.min(...chosen.map((b) => b.position.x));
    const minY = Math.min(...chosen.map((b) => b.position.y));
    insertFragment(fragment, { x: minX + 40, y: minY + 40 });
  };

  // --- Running --------------------------------------------------------------------------------

  const startRun = (graph: ProjectDocument) => {
    setRun(fresh_running_state());
    setSentGraph(graph);
    client.run_graph(JSON.stringify(graph), latest.current.currentPath).catch((e) => {
      setRun((s) => ({ ...s, running: false, failure: as_ui_error(e) }));
    });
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
    restartsPending.current += 1;
    setPushError(undefined);
    paused.current.clear();
    startRun(restricted_document(latest.current.doc, targets));
  };

  const stop = () => {
    client.stop_graph().catch(fail);
  };

  const validate = async () => {
    const result = await client.validate_graph(latest.current.docText);
    setStatus(result);
    if (!result.ok && result.node) setRun((s) => ({ ...s, failure: { message: result.message, node: result.node } }));
  };

  const refreshChains = useCallback(() => {
    client
      .chains_list()
      .then((list) => setChains(Array.isArray(list) ? list : []))
      .catch(() => setChains([]));
  }, [client]);

  const onRunEvent = (event: RunEvent) => {
    const next = apply_run_event(runRef.current, event, restartsPending.current);
    restartsPending.current = next.restartsPending;
    if (next.state !== runRef.current) setRun(next.state);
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

  // --- Canvas ----------------------------------------------------------------------------------

  const onNodesChange = useCallback((changes: NodeChange<BlockItem>[]) => setBlocks((bs) => applyNodeChanges(changes, bs)), []);
  const onEdgesChange = useCallback((changes: EdgeChange[]) => setWires((ws) => applyEdgeChanges(changes, ws)), []);
  const onConnect = useCallback((c: Connection) => setWires((ws) => connect_wire(ws, c)), []);
  const isValidConnection = useCallback(
    (c: Connection | WireItem) =>
      can_connect(latest.current.registry, (id) => latest.current.blocks.find((b) => b.id === id)?.data.kind, c),
    [],
  );

  const turn = (to: Direction) => {
    if (to === direction) return;
    setBlocks((bs) => bs.map((b) => ({ ...b, position: turn_position(b.position, direction, to) })));
    setDirection(to);
    window.setTimeout(() => void flow.fitView({ padding: 0.3, duration: 200 }), 50);
  };

  const focusBlock = (id: string) => {
    setBlocks((bs) => bs.map((b) => (b.selected === (b.id === id) ? b : { ...b, selected: b.id === id })));
    void flow.fitView({ nodes: [{ id }], duration: 300, maxZoom: 1.2 });
  };

  const blockActions = useMemo<BlockActions>(
    () => ({
      togglePreview: (id) =>
        setBlocks((bs) => bs.map((b) => (b.id === id ? { ...b, data: { ...b.data, preview: !b.data.preview } } : b))),
      setPreviewPort: (id, port) =>
        setBlocks((bs) =>
          bs.map((b) => {
            if (b.id !== id) return b;
            const data = { ...b.data };
            if (port === undefined) delete data.previewPort;
            else data.previewPort = port;
            return { ...b, data };
          }),
        ),
      unsize: (id) =>
        setBlocks((bs) =>
          bs.map((b) => {
            if (b.id !== id) return b;
            const { width: _w, height: _h, ...rest } = b;
            return rest;
          }),
        ),
    }),
    [],
  );

  // --- Subscriptions and keys -----------------------------------------------------------------

  const handlers = useRef({ onRunEvent, dropFiles, key: (_e: KeyboardEvent) => {} });
  handlers.current.onRunEvent = onRunEvent;
  handlers.current.dropFiles = dropFiles;
  handlers.current.key = (e: KeyboardEvent) => {
    const action = shortcut_of(e);
    if (!action) return;
    e.preventDefault();
    const actions: Record<typeof action, () => unknown> = {
      save: () => save(false),
      saveAs: () => save(true),
      open,
      new: newDocument,
      undo: () => step('undo'),
      redo: () => step('redo'),
      copy,
      paste,
      cut,
      duplicate,
    };
    void actions[action]();
  };

  useEffect(() => {
    let gone = false;
    const stops: (() => void)[] = [];
    const keep = (subscription: Promise<() => void>) =>
      subscription.then((stopIt) => (gone ? stopIt() : stops.push(stopIt))).catch(() => {});
    client
      .node_registry()
      .then((r) => !gone && setRegistry(r))
      .catch((e) => !gone && setStatus({ ok: false, message: `Could not load node registry: ${rejection_text(e)}` }));
    keep(client.run_events((event) => handlers.current.onRunEvent(event)));
    refreshChains();
    if (client.inShell) keep(client.file_drops((drop) => void handlers.current.dropFiles(drop)));
    const onKey = (e: KeyboardEvent) => handlers.current.key(e);
    window.addEventListener('keydown', onKey);
    return () => {
      gone = true;
      for (const stopIt of stops) stopIt();
      window.removeEventListener('keydown', onKey);
    };
  }, [client, refreshChains]);

  // --- Views -------------------------------------------------------------------------------------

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

  const editorActions = useMemo<EditorActions>(
    () => ({
      updateParams: (id, patch) => updateParams(id, patch),
      runUpToHere: (ids) => run(ids),
      pushError,
      chains,
      refreshChains,
    }),
    // The handlers read their state through refs; only these values change what views see.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [pushError, chains, refreshChains],
  );

  const showApply = needs_apply(runState.running, sentGraph, doc, targets);

  return (
    <RegistryContext.Provider value={registry}>
      <RunStateContext.Provider value={runView}>
        <DirectionContext.Provider value={direction}>
          <EditorActionsContext.Provider value={editorActions}>
            <BlockActionsContext.Provider value={blockActions}>
              <div className="shell">
                <TopBar
                  inShell={client.inShell}
                  running={runState.running}
                  showApply={showApply}
                  canUndo={canUndo}
                  canRedo={canRedo}
                  direction={direction}
                  path={currentPath}
                  dirty={dirty}
                  onRun={() => run()}
                  onStop={stop}
                  onApply={applyChanges}
                  onValidate={() => void validate()}
                  onNew={() => void newDocument()}
                  onOpen={() => void open()}
                  onSave={() => void save(false)}
                  onJson={() => setJsonOpen(true)}
                  onUndo={() => step('undo')}
                  onRedo={() => step('redo')}
                  onDirection={turn}
                  status={
                    <RunStatusChip status={status} failure={runState.failure} running={runState.running} onFocusBlock={focusBlock} />
                  }
                />
                {/* Spans the palette and inspector columns until those panels exist. */}
                <main
                  className="canvas"
                  style={{ gridColumn: '1 / -1' }}
                  onPointerMove={(e) => {
                    pointer.current = { x: e.clientX, y: e.clientY };
                  }}
                >
                  <GraphCanvas
                    blocks={blocks}
                    wires={wires}
                    onNodesChange={onNodesChange}
                    onEdgesChange={onEdgesChange}
                    onConnect={onConnect}
                    isValidConnection={isValidConnection}
                    onDragging={setDragging}
                  />
                  {blocks.length === 0 && (
                    <div className="empty-hint">
                      <p>
                        Right-click, double-click or press <kbd>Space</kbd> to add a node — or drag one from the left.
                      </p>
                      <p className="muted">Drag from a port into empty space to add a node that connects to it.</p>
                    </div>
                  )}
                  <div className="banners">
                    {offer && <AutosaveBanner record={offer} onRestore={restore} onDiscard={discardOffer} />}
                  </div>
                </main>
              </div>
              {jsonOpen && (
                <CrashBoundary fallback={() => null} onError={() => setJsonOpen(false)}>
                  <GraphJsonDialog doc={doc} onClose={() => setJsonOpen(false)} onLoad={loadDocument} />
                </CrashBoundary>
              )}
            </BlockActionsContext.Provider>
          </EditorActionsContext.Provider>
        </DirectionContext.Provider>
      </RunStateContext.Provider>
    </RegistryContext.Provider>
  );
}
