import { applyEdgeChanges, applyNodeChanges, useReactFlow, type Connection, type EdgeChange, type NodeChange } from '@xyflow/react';
import { useCallback, useEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore } from 'react';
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
import type { DroppedBlock, ParamSpec, Registry, RunEvent } from '../client/types';
import { AutosaveBanner } from '../document/AutosaveBanner';
import { SettingsDialog } from '../system/SettingsDialog';
import { CrashPrompt, SystemBar, UpdateBanner } from '../system/SystemViews';
import { CameraFinder } from '../cameras/CameraFinder';
import { DatasetBrowser } from '../datasets/DatasetBrowser';
import { EmbeddingMapDialog } from '../evaluation/EmbeddingMapDialog';
import { EvaluationDialogs } from '../evaluation/EvaluationDialogs';
import { StationView } from '../evaluation/StationView';
import { InspectorPanel } from '../inspector/InspectorPanel';
import { ModelsDialog } from '../models/ModelsDialog';
import { useModelStore } from '../models/store';
import { with_trainer_block } from '../models/trainer';
import { ClassifierTrainDialog } from '../training/ClassifierTrainDialog';
import { FolderTrainDialog } from '../training/FolderTrainDialog';
import { RecipeDialog } from '../training/RecipeDialog';
import { NoteGroupContext, type NoteGroupActions } from '../notes/context';
import { add_group, canvas_items, group_end_blocks, new_item_id, type CanvasItem, type Size } from '../notes/groups';
import { read_chains, type Chain } from '../palette/chains';
import { NodePalette } from '../palette/NodePalette';
import { QuickAddMenu, type QuickAddRequest } from '../palette/QuickAddMenu';
import { first_port_for } from '../palette/search';
import { ShapeEditor, type GrabbedFrame } from '../shapes/ShapeEditor';
import type { ShapeKind } from '../shapes/shape_text';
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
import { start_work, useAutosave } from '../document/autosave';
import { UndoHistory } from '../document/undo';
import { EditorActionsContext, type EditorActions } from './actions';
import { GraphJsonDialog } from './GraphJsonDialog';
import { ParamPusher } from './push';
import { fresh_running_state, needs_apply, restricted_document, run_number, run_up_to_here, RunFollower, with_sent_param } from './run';
import { RunStatusChip, type StatusMessage } from './RunStatusChip';
import { shortcut_of } from './shortcuts';
import { TopBar } from './TopBar';
import { tidy_layout } from './tidy';
import {
  EXPORT_FILTERS,
  export_graph_picture,
  export_path,
  proposed_export_path,
  svg_png_base64,
  utf8_base64,
} from './exportPicture';

const NOTHING_TO_ADD = 'Nothing to add: drop pictures, a folder, a video, a model folder or an .zorq project';
const STARTER_TEXT = normalized_json(StarterGraph);

const deselect = (b: BlockItem) => (b.selected ? { ...b, selected: false } : b);

interface ShapeRequest {
  block: string;
  key: string;
  label: string;
  shape: ShapeKind;
  value: string;
}

const CHAIN_QUESTION_TITLE = 'ZORQ Studio';
const EXPORT_PATH_QUESTION = 'Save the picture as (path of a .png or .svg file):';

export function EditorApp() {
  const client = api();
  const flow = useReactFlow<BlockItem, WireItem>();
  const [boot] = useState(start_work);
  const starter = useMemo(() => read_document(boot.value), [boot]);

  // Document
  const [blocks, setBlocks] = useState<BlockItem[]>(starter.blocks);
  const [wires, setWires] = useState<WireItem[]>(starter.wires);
  const [direction, setDirection] = useState<Direction>(starter.direction);
  const [notes, setNotes] = useState<NoteRecord[]>(starter.notes);
  const [groups, setGroups] = useState<GroupRecord[]>(starter.groups);
  const [currentPath, setCurrentPath] = useState<string | null>(boot.path);
  const [savedJson, setSavedJson] = useState(STARTER_TEXT);
  const history = useRef(new UndoHistory());
  const undoRef = useRef(normalized_json(boot.value));
  const [, historyChanged] = useReducer((n: number) => n + 1, 0);
  const [dragging, setDragging] = useState(false);
  const pointer = useRef({ x: 400, y: 300 });
  const copied = useRef<GraphFragment | undefined>(undefined);

  // Registry and run
  const [registry, setRegistry] = useState<Registry>(BuiltinCatalog);
  const runRef = useRef<RunState>(idle_run_state());
  const [runState, setRunStateRaw] = useState<RunState>(runRef.current);
  const follower = useRef(new RunFollower());
  const [sentGraph, setSentGraph] = useState<ProjectDocument | undefined>();
  const [targets, setTargets] = useState<ReadonlySet<string> | undefined>();
  const [status, setStatus] = useState<StatusMessage | undefined>();
  const [pushError, setPushError] = useState<string | undefined>();
  const [modelProblems, setModelProblems] = useState<Record<string, string>>({});
  const paused = useRef(new Set<string>());
  const [jsonOpen, setJsonOpen] = useState(false);
  const [camerasOpen, setCamerasOpen] = useState(false);
  const [folderTrainFor, setFolderTrainFor] = useState<string | null>(null);
  const [classifierFor, setClassifierFor] = useState<string | null>(null);
  const [recipeOpen, setRecipeOpen] = useState<{ preselect?: string } | null>(null);
  const [datasetOpen, setDatasetOpen] = useState<{ block: string; folder: string } | undefined>();
  const [modelsOpen, setModelsOpen] = useState(false);
  const [resultsFor, setResultsFor] = useState<string | null>(null);
  const [stationFor, setStationFor] = useState<{ block: string; folder: string } | null>(null);
  const [mapFolder, setMapFolder] = useState<string | null>(null);
  const modelStore = useModelStore();
  // An install, removal or import can mend or break a block's model: the check runs again.
  const modelChanges = useSyncExternalStore(modelStore.watch, () => modelStore.snapshot.changes);
  const [chains, setChains] = useState<Chain[]>([]);
  const [selectedItems, setSelectedItems] = useState<ReadonlySet<string>>(() => new Set());
  const [sizes, setSizes] = useState<ReadonlyMap<string, Size>>(() => new Map());
  const [quickAdd, setQuickAdd] = useState<QuickAddRequest | undefined>();
  const [shapeRequest, setShapeRequest] = useState<ShapeRequest | undefined>();
  const searchRef = useRef<HTMLInputElement>(null);

  const doc = useMemo(
    () => write_document({ blocks, wires, direction, notes, groups }),
    [blocks, wires, direction, notes, groups],
  );
  const docText = useMemo(() => compact_text(doc), [doc]);
  const dirty = docText !== savedJson;
  const view = useMemo(
    () => canvas_items({ blocks, wires, notes, groups, selected: selectedItems, sizes }),
    [blocks, wires, notes, groups, selectedItems, sizes],
  );

  const setRun = useCallback((next: RunState | ((s: RunState) => RunState)) => {
    runRef.current = typeof next === 'function' ? next(runRef.current) : next;
    setRunStateRaw(runRef.current);
  }, []);

  // Latest values for handlers called from long-lived subscriptions and timers.
  const latest = useRef({ doc, docText, dirty, currentPath, blocks, wires, notes, groups, chains, items: view.items, sentGraph, registry });
  latest.current = { doc, docText, dirty, currentPath, blocks, wires, notes, groups, chains, items: view.items, sentGraph, registry };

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
    setSelectedItems(new Set());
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

  const autosave = useAutosave(boot.offer, { docText, currentPath, dirty });
  const offer = autosave.offer;

  const restore = () => {
    if (!offer) return;
    try {
      loadDocument(JSON.parse(offer.json));
      setCurrentPath(offer.path);
    } catch (e) {
      // An offered record that is no graph cannot come back: the work shown stays and is kept.
      fail(e);
      autosave.discard();
      return;
    }
    autosave.restored();
  };

  // --- Title, clearing and the model check ---------------------------------------------------

  useEffect(() => {
    const title = `${currentPath ? file_name(currentPath) : 'Untitled'}${dirty ? ' •' : ''} — ZORQ Studio`;
    document.title = title;
    if (client.inShell && client.hasWindow !== false) client.window_set_title(title).catch(() => {});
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
  }, [client, docText, currentPath, runState.running, modelChanges]);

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
      autosave.saved();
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

  /** Asks the back end whether a graph runs: a page loaded during a run, or a refused start. */
  const followCurrentRun = () =>
    void client.graph_running().then((answer) => setRun((s) => follower.current.current(s, run_number(answer))));

  const startRun = (graph: ProjectDocument) => {
    setRun(fresh_running_state());
    setSentGraph(graph);
    follower.current.started();
    client.run_graph(JSON.stringify(graph), latest.current.currentPath).then(
      (answer) => setRun((s) => follower.current.answered(s, run_number(answer))),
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
      .then((list) => setChains(read_chains(list)))
      .catch(() => setChains([]));
  }, [client]);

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

  // --- Canvas ----------------------------------------------------------------------------------

  /** Sorts the canvas's item changes: notes and groups change their records, blocks go to the block list. */
  const onNodesChange = useCallback((changes: NodeChange<CanvasItem>[]) => {
    const { notes: noteList, groups: groupList, items } = latest.current;
    const noteIds = new Set(noteList.map((n) => n.id));
    const groupById = new Map(groupList.map((g) => [g.id, g]));
    const blockChanges: NodeChange<BlockItem>[] = [];
    const selected = new Map<string, boolean>();
    const removedNotes = new Set<string>();
    const noteCorners = new Map<string, { x: number; y: number }>();
    const noteSizes = new Map<string, Size>();
    const measured = new Map<string, Size>();
    const memberShift = new Map<string, { x: number; y: number }>();
    for (const c of changes) {
      const id = c.type === 'add' || c.type === 'replace' ? c.item.id : c.id;
      const isNote = noteIds.has(id);
      const group = groupById.get(id);
      if (!isNote && !group) {
        blockChanges.push(c as NodeChange<BlockItem>);
        continue;
      }
      if (c.type === 'select') selected.set(id, c.selected);
      else if (c.type === 'remove' && isNote) removedNotes.add(id);
      else if (c.type === 'position' && c.position) {
        if (isNote) noteCorners.set(id, { x: Math.round(c.position.x), y: Math.round(c.position.y) });
        else if (group) {
          const shown = items.find((i) => i.id === id)?.position;
          if (!shown) continue;
          const shift = { x: c.position.x - shown.x, y: c.position.y - shown.y };
          for (const member of group.nodes) memberShift.set(member, shift);
        }
      } else if (c.type === 'dimensions' && c.dimensions) {
        measured.set(id, c.dimensions);
        if (isNote && (c.resizing !== undefined || c.setAttributes)) {
          noteSizes.set(id, { width: Math.round(c.dimensions.width), height: Math.round(c.dimensions.height) });
        }
      }
    }
    if (blockChanges.length > 0 || memberShift.size > 0) {
      const own = blockChanges.filter((c) => !(c.type === 'position' && memberShift.has(c.id)));
      setBlocks((bs) =>
        applyNodeChanges(own, bs).map((b) => {
          const shift = memberShift.get(b.id);
          return shift ? { ...b, position: { x: b.position.x + shift.x, y: b.position.y + shift.y } } : b;
        }),
      );
    }
    if (selected.size > 0 || removedNotes.size > 0) {
      setSelectedItems((prev) => {
        const next = new Set(prev);
        for (const [id, on] of selected) {
          if (on) next.add(id);
          else next.delete(id);
        }
        for (const id of removedNotes) next.delete(id);
        return next;
      });
    }
    if (removedNotes.size > 0 || noteCorners.size > 0 || noteSizes.size > 0) {
      setNotes((ns) =>
        ns
          .filter((n) => !removedNotes.has(n.id))
          .map((n) => {
            const corner = noteCorners.get(n.id);
            const size = noteSizes.get(n.id);
            return corner || size ? { ...n, ...corner, ...size } : n;
          }),
      );
    }
    if (measured.size > 0) {
      setSizes((prev) => {
        let next: Map<string, Size> | undefined;
        for (const [id, size] of measured) {
          const old = prev.get(id);
          if (old && old.width === size.width && old.height === size.height) continue;
          next ??= new Map(prev);
          next.set(id, size);
        }
        return next ?? prev;
      });
    }
  }, []);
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

  const tidy = () => {
    const layout = blocks.map((b) => {
      const size = sizes.get(b.id) ?? b.measured;
      return {
        id: b.id,
        x: b.position.x,
        y: b.position.y,
        width: size?.width ?? b.width ?? 220,
        height: size?.height ?? b.height ?? 120,
      };
    });
    const at = tidy_layout(layout, wires.map((w) => [w.source, w.target] as const), direction);
    setBlocks((bs) => bs.map((b) => (at.has(b.id) ? { ...b, position: at.get(b.id)! } : b)));
    window.setTimeout(() => void flow.fitView({ padding: 0.2, duration: 250 }), 50);
  };

  const exportPicture = async () => {
    if (!client.inShell) return;
    const root = document.querySelector<HTMLElement>('.canvas .react-flow');
    const picture = root ? export_graph_picture(root, flow.getViewport()) : undefined;
    if (!picture) return;
    const start = await client.dialog_start('', currentPath).catch(() => undefined);
    const proposed = proposed_export_path(start, currentPath);
    let chosen: string | null | undefined;
    if (await client.window_services()) chosen = await client.dialog_save({ filters: EXPORT_FILTERS, defaultPath: proposed }).catch(() => null);
    else chosen = window.prompt(EXPORT_PATH_QUESTION, proposed)?.trim();
    if (!chosen) return;
    const path = export_path(chosen);
    try {
      const base64 = /\.svg$/i.test(path) ? utf8_base64(picture.svg) : await svg_png_base64(picture);
      await client.save_export(path, base64);
    } catch (e) {
      setStatus({ ok: false, message: `Could not export: ${e instanceof Error ? e.message : rejection_text(e)}` });
    }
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
      isPaused: (id) => paused.current.has(id),
      setPaused: (id, on) => {
        if (on) paused.current.add(id);
        else paused.current.delete(id);
      },
    }),
    [],
  );

  // --- Adding blocks, notes, groups and chains ---------------------------------------------

  /** The canvas point under a screen point, or under the centre of the window. */
  const canvasPoint = (screen?: { x: number; y: number }) =>
    flow.screenToFlowPosition(screen ?? { x: window.innerWidth / 2, y: window.innerHeight / 2 });

  const addBlock = (kind: string, screen?: { x: number; y: number }): string => {
    const at = canvasPoint(screen);
    const id = unique_block_id(wanted_block_id(kind), new Set(latest.current.blocks.map((b) => b.id)));
    const block: BlockItem = {
      id,
      type: 'block',
      position: { x: at.x - 100, y: at.y - 30 },
      selected: true,
      data: { kind, params: default_params(latest.current.registry, kind) },
    };
    setBlocks((bs) => [...bs.map(deselect), block]);
    setSelectedItems(new Set());
    return id;
  };

  const pickQuickAdd = (kind: string) => {
    const request = quickAdd;
    setQuickAdd(undefined);
    if (!request) return;
    const id = addBlock(kind, request);
    const wire = request.wire;
    const spec = latest.current.registry[kind];
    if (!wire || !spec) return;
    const port = first_port_for(spec, wire);
    if (port === undefined) return;
    const c =
      wire.side === 'output'
        ? { source: wire.node, sourceHandle: wire.port, target: id, targetHandle: port }
        : { source: id, sourceHandle: port, target: wire.node, targetHandle: wire.port };
    setWires((ws) => connect_wire(ws, c));
  };

  const itemIds = () => new Set([...latest.current.notes.map((n) => n.id), ...latest.current.groups.map((g) => g.id)]);

  const addNote = () => {
    const at = canvasPoint();
    const id = new_item_id('note:', Date.now(), itemIds());
    setNotes((ns) => [...ns, { id, text: '', x: Math.round(at.x - 110), y: Math.round(at.y - 60), width: 220, height: 120 }]);
    setBlocks((bs) => bs.map(deselect));
    setSelectedItems(new Set([id]));
  };

  const makeGroup = (label: string, members: string[]) => {
    const id = new_item_id('group:', Date.now(), itemIds());
    setGroups((gs) => add_group(gs, { id, label, nodes: members }));
    setSelectedItems(new Set([id]));
  };

  const groupSelected = () => {
    const members = latest.current.blocks.filter((b) => b.selected).map((b) => b.id);
    if (members.length < 2) return;
    setBlocks((bs) => bs.map(deselect));
    makeGroup(`Group ${latest.current.groups.length + 1}`, members);
  };

  const insertChain = (chain: Chain, screen?: { x: number; y: number }) => {
    const at = canvasPoint(screen);
    const placed = place_fragment(chain.fragment, new Set(latest.current.blocks.map((b) => b.id)), { x: at.x - 100, y: at.y - 40 });
    if (placed.nodes.length === 0) return;
    const added = placed.nodes.map((n, i) => block_item(n, i));
    setBlocks((bs) => [...bs.map(deselect), ...added]);
    setWires((ws) => placed.edges.map(wire_item).reduce((acc, w) => connect_wire(acc, w), ws));
    makeGroup(chain.name, added.map((b) => b.id));
  };

  const ask = async (message: string, okLabel: string): Promise<boolean> => {
    if (!(await client.window_services())) return window.confirm(message);
    try {
      return await client.dialog_ask({ title: CHAIN_QUESTION_TITLE, message, kind: 'warning', okLabel, cancelLabel: 'Cancel' });
    } catch {
      return false;
    }
  };

  const saveChain = async (groupId: string) => {
    const group = latest.current.groups.find((g) => g.id === groupId);
    if (!group) return;
    const fragment = fragment_of(latest.current.doc, new Set(group.nodes));
    if (!fragment) return;
    const name = group.label.trim() || 'Chain';
    const lower = name.toLowerCase();
    if (latest.current.chains.some((c) => c.name.toLowerCase() === lower)) {
      if (!(await ask(`Replace the saved chain “${name}”?`, 'Replace'))) return;
    }
    try {
      await client.chain_save(name, fragment);
      refreshChains();
    } catch (e) {
      fail(e);
    }
  };

  const deleteChain = async (chain: Chain) => {
    if (!(await ask(`Delete the saved chain “${chain.name}”? Projects that use its blocks keep them.`, 'Delete'))) return;
    try {
      await client.chain_delete(chain.name);
    } catch (e) {
      fail(e);
    }
    refreshChains();
  };

  const noteGroupActions = useMemo<NoteGroupActions>(
    () => ({
      updateNote: (id, patch) => setNotes((ns) => ns.map((n) => (n.id === id ? { ...n, ...patch } : n))),
      updateGroup: (id, patch) => {
        if (patch.collapsed === true) {
          const members = new Set(latest.current.groups.find((g) => g.id === id)?.nodes ?? []);
          setBlocks((bs) => bs.map((b) => (members.has(b.id) ? deselect(b) : b)));
        }
        setGroups((gs) => gs.map((g) => (g.id === id ? { ...g, ...patch } : g)));
      },
    }),
    [],
  );

  const forgetItem = (id: string) =>
    setSelectedItems((prev) => {
      if (!prev.has(id)) return prev;
      const next = new Set(prev);
      next.delete(id);
      return next;
    });

  const runGroup = (id: string) => {
    const group = latest.current.groups.find((g) => g.id === id);
    if (!group) return;
    const present = new Set(latest.current.blocks.map((b) => b.id));
    const ends = group_end_blocks(
      group.nodes.filter((m) => present.has(m)),
      latest.current.wires.map((w) => ({ source: w.source, target: w.target })),
    );
    if (ends.size > 0) run(ends);
  };

  /** An ordinary edit of a block's parameters that a running graph does not get until Apply. */
  const writeParams = (id: string, patch: Record<string, unknown>) =>
    setBlocks((bs) => bs.map((b) => (b.id === id ? { ...b, data: { ...b.data, params: { ...b.data.params, ...patch } } } : b)));

  /** A block for what a Train Model block trains: beside it, its model wired in when it takes one. */
  const addResultBlock = (train: string, kind: string, key: string, value: string) => {
    const { blocks: bs, registry: reg } = latest.current;
    const from = bs.find((b) => b.id === train);
    if (!from || !reg[kind]) return;
    const id = unique_block_id(wanted_block_id(kind), new Set(bs.map((b) => b.id)));
    const block: BlockItem = {
      id,
      type: 'block',
      position: { x: from.position.x + 340, y: from.position.y },
      selected: false,
      data: { kind, params: { ...default_params(reg, kind), [key]: value } },
    };
    setBlocks((all) => [...all, block]);
    if (reg[kind].inputs.some((i) => i.name === 'model' && i.type === 'model'))
      setWires((ws) => connect_wire(ws, { source: train, sourceHandle: 'model', target: id, targetHandle: 'model' }));
  };

  const addTrainer = (block: string, recipe: string) => {
    const { blocks: bs, wires: ws, registry: reg } = latest.current;
    const next = with_trainer_block({ blocks: bs, wires: ws }, block, recipe, modelProblems[block] !== undefined, reg);
    setBlocks(next.blocks);
    setWires(next.wires);
  };

  const drawShape = (block: string, spec: ParamSpec, value: string) =>
    setShapeRequest({ block, key: spec.key, label: spec.label, shape: spec.shape === 'line' ? 'line' : 'polygon', value });

  // Groups keep only members that exist, so a later block that takes a freed id does not join them.
  useEffect(() => {
    const ids = new Set(blocks.map((b) => b.id));
    if (!groups.some((g) => g.nodes.some((id) => !ids.has(id)))) return;
    const kept = groups.map((g) => ({ ...g, nodes: g.nodes.filter((id) => ids.has(id)) })).filter((g) => g.nodes.length > 0);
    setGroups(kept);
    const left = new Set(kept.map((g) => g.id));
    setSelectedItems((prev) => {
      const gone = [...prev].filter((id) => id.startsWith('group:') && !left.has(id) && groups.some((g) => g.id === id));
      if (gone.length === 0) return prev;
      const next = new Set(prev);
      for (const id of gone) next.delete(id);
      return next;
    });
  }, [blocks, groups]);

  // --- Subscriptions and keys -----------------------------------------------------------------

  const dialogOpen = useRef(false);
  dialogOpen.current = jsonOpen || camerasOpen || folderTrainFor !== null || classifierFor !== null || recipeOpen !== null || datasetOpen !== undefined || modelsOpen || resultsFor !== null || stationFor !== null || mapFolder !== null || quickAdd !== undefined || shapeRequest !== undefined;
  const handlers = useRef({ onRunEvent, dropFiles, followCurrentRun, key: (_e: KeyboardEvent) => {} });
  handlers.current.onRunEvent = onRunEvent;
  handlers.current.followCurrentRun = followCurrentRun;
  handlers.current.dropFiles = dropFiles;
  handlers.current.key = (e: KeyboardEvent) => {
    const action = shortcut_of(e);
    if (!action) return;
    if (action === 'quickAdd' && dialogOpen.current) return;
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
      search: () => {
        searchRef.current?.focus();
        searchRef.current?.select();
      },
      group: groupSelected,
      quickAdd: () => {
        if (!dialogOpen.current) setQuickAdd({ x: pointer.current.x, y: pointer.current.y });
      },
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
    const runEvents = client.run_events((event) => handlers.current.onRunEvent(event));
    keep(runEvents);
    // Asked once the events are subscribed, so the end of the run it names cannot slip by.
    runEvents.then(() => !gone && handlers.current.followCurrentRun()).catch(() => {});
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

  const projectPath = currentPath;

  return (
    <RegistryContext.Provider value={registry}>
      <RunStateContext.Provider value={runView}>
        <NoteGroupContext.Provider value={noteGroupActions}>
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
                    canTidy={blocks.length >= 2}
                    onTidy={tidy}
                    onExport={() => void exportPicture()}
                    onAddNote={addNote}
                    onModels={() => setModelsOpen(true)}
                    onTrain={() => setRecipeOpen({})}
                    system={client.inShell ? <SystemBar SettingsView={SettingsDialog} /> : undefined}
                    status={
                      <RunStatusChip status={status} failure={runState.failure} running={runState.running} onFocusBlock={focusBlock} />
                    }
                  />
                  <NodePalette
                    registry={registry}
                    onAdd={(kind) => addBlock(kind)}
                    onDrop={(kind, x, y) => addBlock(kind, { x, y })}
                    chains={chains}
                    onChainAdd={insertChain}
                    onChainDelete={(chain) => void deleteChain(chain)}
                    searchRef={searchRef}
                  />
                  <main
                    className="canvas"
                    onPointerMove={(e) => {
                      pointer.current = { x: e.clientX, y: e.clientY };
                    }}
                  >
                    <GraphCanvas
                      items={view.items}
                      wires={view.wires}
                      onNodesChange={onNodesChange}
                      onEdgesChange={onEdgesChange}
                      onConnect={onConnect}
                      isValidConnection={isValidConnection}
                      onDragging={setDragging}
                      onQuickAdd={setQuickAdd}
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
                      {offer && <AutosaveBanner record={offer} onRestore={restore} onDiscard={autosave.discard} />}
                      {client.inShell && <UpdateBanner />}
                    </div>
                    {client.inShell && <CrashPrompt />}
                  </main>
                  <InspectorPanel
                    blocks={blocks}
                    wires={wires}
                    notes={notes}
                    groups={groups}
                    selectedItems={selectedItems}
                    registry={registry}
                    running={runState.running}
                    inShell={client.inShell}
                    projectPath={projectPath}
                    pushError={pushError}
                    setParams={updateParams}
                    drawShape={drawShape}
                    runUpToHere={(ids) => run(ids)}
                    groupSelected={groupSelected}
                    updateNote={noteGroupActions.updateNote}
                    deleteNote={(id) => {
                      setNotes((ns) => ns.filter((n) => n.id !== id));
                      forgetItem(id);
                    }}
                    updateGroup={noteGroupActions.updateGroup}
                    ungroup={(id) => {
                      setGroups((gs) => gs.filter((g) => g.id !== id));
                      forgetItem(id);
                    }}
                    saveChain={(id) => void saveChain(id)}
                    runGroup={runGroup}
                    findCameras={() => setCamerasOpen(true)}
                    trainFromFolder={setFolderTrainFor}
                    trainClassifier={setClassifierFor}
                    addResultBlock={addResultBlock}
                    openRecipeDialog={(preselect) => setRecipeOpen({ preselect })}
                    browseDataset={(block, folder) => setDatasetOpen({ block, folder })}
                    openResults={setResultsFor}
                    openStation={(block, folder) => setStationFor({ block, folder })}
                    openPictureMap={setMapFolder}
                    addTrainer={addTrainer}
                  />
                </div>
                {jsonOpen && (
                  <CrashBoundary fallback={() => null} onError={() => setJsonOpen(false)}>
                    <GraphJsonDialog doc={doc} onClose={() => setJsonOpen(false)} onLoad={loadDocument} />
                  </CrashBoundary>
                )}
                {resultsFor !== null && (
                  <CrashBoundary fallback={() => null} onError={() => setResultsFor(null)}>
                    <EvaluationDialogs
                      client={client}
                      block={blocks.find((b) => b.id === resultsFor)}
                      blocks={blocks}
                      wires={wires}
                      registry={registry}
                      projectPath={currentPath}
                      setParams={updateParams}
                      onClose={() => setResultsFor(null)}
                    />
                  </CrashBoundary>
                )}
                {stationFor !== null && (
                  <CrashBoundary fallback={() => null} onError={() => setStationFor(null)}>
                    <StationView
                      title={`Station · ${stationFor.block}`}
                      folder={stationFor.folder}
                      projectPath={currentPath}
                      summary={client.inspection_summary}
                      image={client.inspection_image}
                      onClose={() => setStationFor(null)}
                    />
                  </CrashBoundary>
                )}
                {mapFolder !== null && (
                  <CrashBoundary fallback={() => null} onError={() => setMapFolder(null)}>
                    <EmbeddingMapDialog
                      folder={mapFolder}
                      classes={[]}
                      projectPath={currentPath}
                      map={client.embedding_map}
                      thumbnail={(path, size) => client.picture_thumbnail(path, size)}
                      stop={client.stop_training}
                      onClose={() => setMapFolder(null)}
                    />
                  </CrashBoundary>
                )}
                {camerasOpen && (
                  <CrashBoundary fallback={() => null} onError={() => setCamerasOpen(false)}>
                    <CameraFinder
                      search={client.discover_cameras}
                      copy={(text) => navigator.clipboard.writeText(text)}
                      onClose={() => setCamerasOpen(false)}
                    />
                  </CrashBoundary>
                )}
                {datasetOpen && (
                  <CrashBoundary fallback={() => null} onError={() => setDatasetOpen(undefined)}>
                    <DatasetBrowser
                      client={client}
                      folder={datasetOpen.folder}
                      title={`Dataset · ${datasetOpen.block}`}
                      projectPath={projectPath}
                      addModel={(kind, model) => {
                        const id = addBlock(kind);
                        setBlocks((bs) => bs.map((b) => (b.id === id ? { ...b, data: { ...b.data, params: { ...b.data.params, model } } } : b)));
                        setDatasetOpen(undefined);
                      }}
                      onClose={() => setDatasetOpen(undefined)}
                    />
                  </CrashBoundary>
                )}
                {recipeOpen !== null && (
                  <CrashBoundary fallback={() => null} onError={() => setRecipeOpen(null)}>
                    <RecipeDialog
                      client={client}
                      projectPath={projectPath}
                      registry={registry}
                      preselect={recipeOpen.preselect}
                      addBlock={(kind, key, value) => {
                        const id = addBlock(kind);
                        setBlocks((bs) => bs.map((b) => (b.id === id ? { ...b, data: { ...b.data, params: { ...b.data.params, [key]: value } } } : b)));
                        setRecipeOpen(null);
                      }}
                      close={() => setRecipeOpen(null)}
                    />
                  </CrashBoundary>
                )}
                {classifierFor !== null && (
                  <CrashBoundary fallback={() => null} onError={() => setClassifierFor(null)}>
                    <ClassifierTrainDialog
                      client={client}
                      projectPath={projectPath}
                      openMap={(folder) => setMapFolder(folder)}
                      use={(model) => {
                        updateParams(classifierFor, { model });
                        setClassifierFor(null);
                      }}
                      close={() => setClassifierFor(null)}
                    />
                  </CrashBoundary>
                )}
                {folderTrainFor !== null && (
                  <CrashBoundary fallback={() => null} onError={() => setFolderTrainFor(null)}>
                    <FolderTrainDialog
                      client={client}
                      projectPath={projectPath}
                      use={(model) => {
                        updateParams(folderTrainFor, { model });
                        setFolderTrainFor(null);
                      }}
                      close={() => setFolderTrainFor(null)}
                    />
                  </CrashBoundary>
                )}
                {modelsOpen && (
                  <CrashBoundary fallback={() => null} onError={() => setModelsOpen(false)}>
                    <ModelsDialog onClose={() => setModelsOpen(false)} />
                  </CrashBoundary>
                )}
                {quickAdd && (
                  <CrashBoundary fallback={() => null} onError={() => setQuickAdd(undefined)}>
                    <QuickAddMenu request={quickAdd} registry={registry} onPick={pickQuickAdd} onClose={() => setQuickAdd(undefined)} />
                  </CrashBoundary>
                )}
                {shapeRequest && (
                  <CrashBoundary fallback={() => null} onError={() => setShapeRequest(undefined)}>
                    <ShapeEditor
                      shape={shapeRequest.shape}
                      title={`${shapeRequest.label} · ${shapeRequest.block}`}
                      text={shapeRequest.value}
                      picture={(atSeconds) =>
                        client.grab_frame({
                          json: latest.current.docText,
                          node: shapeRequest.block,
                          projectPath: latest.current.currentPath,
                          atSeconds,
                        }) as Promise<GrabbedFrame>
                      }
                      onSave={(text) => {
                        writeParams(shapeRequest.block, { [shapeRequest.key]: text });
                        setShapeRequest(undefined);
                      }}
                      onClose={() => setShapeRequest(undefined)}
                    />
                  </CrashBoundary>
                )}
              </BlockActionsContext.Provider>
            </EditorActionsContext.Provider>
          </DirectionContext.Provider>
        </NoteGroupContext.Provider>
      </RunStateContext.Provider>
    </RegistryContext.Provider>
  );
}
