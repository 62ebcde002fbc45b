import { useReactFlow } from '@xyflow/react';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { BlockActionsContext, type BlockActions } from '../canvas/actions';
import { GraphCanvas } from '../canvas/GraphCanvas';
import { BuiltinCatalog } from '../client/catalog';
import { api, rejection_text } from '../client/client';
import { DirectionContext, RegistryContext, RunStateContext, type Direction } from '../client/contexts';
import { file_name } from '../client/display';
import { StudioLinkBanner } from '../client/StudioLink';
import type { Registry } from '../client/types';
import { AutosaveBanner } from '../document/AutosaveBanner';
import { start_work } from '../document/autosave';
import { turn_position, type BlockItem, type WireItem } from '../document/document';
import { InspectorPanel } from '../inspector/InspectorPanel';
import { NoteGroupContext } from '../notes/context';
import { NodePalette } from '../palette/NodePalette';
import { SettingsDialog } from '../system/SettingsDialog';
import { CrashPrompt, SystemBar, UpdateBanner } from '../system/SystemViews';
import { EditorActionsContext, type EditorActions } from './actions';
import { EditorDialogs } from './EditorDialogs';
import { RunStatusChip, type StatusMessage } from './RunStatusChip';
import { shortcut_of } from './shortcuts';
import { any_overlap, block_box, block_room } from './room';
import { tidy_layout } from './tidy';
import { TopBar } from './TopBar';
import { useCanvasChanges } from './useCanvasChanges';
import { useDocument, type Latest } from './useDocument';
import { useEditing } from './useEditing';
import { useFiles } from './useFiles';
import { usePanels } from './usePanels';
import { useRun } from './useRun';

/** Blocks closer than this after a turn count as touching: port handles stand out of their edges. */
const TURN_CLEARANCE = 12;

export function EditorApp() {
  const client = api();
  const flow = useReactFlow<BlockItem, WireItem>();
  const [boot] = useState(start_work);
  const d = useDocument(boot);
  const { blocks, wires, direction, notes, groups, currentPath, dirty, docText, doc, view } = d;
  const { setBlocks, setDirection } = d;
  const pointer = useRef({ x: 400, y: 300 });
  const latest = useRef<Latest>(null as unknown as Latest);

  const [registry, setRegistry] = useState<Registry>(BuiltinCatalog);
  const [status, setStatus] = useState<StatusMessage | undefined>();
  const fail = useCallback((e: unknown) => {
    setStatus({ ok: false, message: e instanceof Error ? e.message : rejection_text(e) });
  }, []);

  const panels = usePanels();
  const r = useRun({ client, latest, doc, docText, currentPath, setBlocks, setStatus, fail });
  const files = useFiles({ client, flow, latest, boot, document: d, pointer, documentReplaced: r.documentReplaced, setStatus, fail });
  const edit = useEditing({ client, flow, latest, document: d, panels, pointer, modelProblems: r.modelProblems, runState: r.runState, run: r.run, fail });
  const canvas = useCanvasChanges(latest, d);
  const { chains, refreshChains } = edit;

  latest.current = { doc, docText, dirty, currentPath, blocks, wires, notes, groups, chains, items: view.items, sentGraph: r.sentGraph, registry };

  useEffect(() => {
    const title = `${currentPath ? file_name(currentPath) : 'Untitled'}${dirty ? ' •' : ''} — ZORQ Studio`;
    document.title = title;
    if (client.inShell && client.hasWindow !== false) client.window_set_title(title).catch(() => {});
  }, [client, currentPath, dirty]);

  // --- Layout of the canvas -------------------------------------------------------------------

  /** Every block's box, with room for what it shows while a graph runs. */
  const layoutBlocks = (bs: BlockItem[]) => bs.map((b) => ({ id: b.id, ...block_room(b, registry, r.runState) }));

  const tidied = (bs: BlockItem[], to: Direction) => {
    const at = tidy_layout(layoutBlocks(bs), wires.map((w) => [w.source, w.target] as const), to);
    return bs.map((b) => (at.has(b.id) ? { ...b, position: at.get(b.id)! } : b));
  };

  // A turn keeps the arrangement where it leaves the blocks apart as they are drawn in the new
  // direction; blocks that would touch (a rank's blocks are wider across a vertical flow than
  // they were tall) are tidied instead.
  const turnedTo = useRef<Direction | undefined>(undefined);
  const turn = (to: Direction) => {
    if (to === direction) return;
    setBlocks((bs) => bs.map((b) => ({ ...b, position: turn_position(b.position, direction, to) })));
    setDirection(to);
    turnedTo.current = to;
    window.setTimeout(() => void flow.fitView({ padding: 0.3, duration: 200, maxZoom: 1 }), 50);
  };
  useLayoutEffect(() => {
    if (turnedTo.current !== direction) return;
    turnedTo.current = undefined;
    const shown = new Map<string, HTMLElement>();
    for (const el of window.document.querySelectorAll<HTMLElement>('.react-flow__node')) shown.set(el.dataset.id ?? '', el);
    const drawn = blocks.map((b) => {
      const el = shown.get(b.id);
      return el && el.offsetWidth > 0 ? { ...b, measured: { width: el.offsetWidth, height: el.offsetHeight } } : b;
    });
    if (!any_overlap(drawn.map(block_box), TURN_CLEARANCE)) return;
    const at = new Map(tidied(drawn, direction).map((b) => [b.id, b.position]));
    setBlocks((bs) => bs.map((b) => (at.has(b.id) ? { ...b, position: at.get(b.id)! } : b)));
    // Runs once per turn, when the blocks are drawn in the new direction.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [direction]);

  const tidy = () => {
    setBlocks(tidied(blocks, direction));
    window.setTimeout(() => void flow.fitView({ padding: 0.2, duration: 250, maxZoom: 1 }), 50);
  };

  const focusBlock = (id: string) => {
    setBlocks((bs) => bs.map((b) => (b.selected === (b.id === id) ? b : { ...b, selected: b.id === id })));
    void flow.fitView({ nodes: [{ id }], duration: 300, maxZoom: 1.2 });
  };

  const paused = r.paused;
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
    [paused, setBlocks],
  );

  // --- Subscriptions and keys -----------------------------------------------------------------

  const searchRef = useRef<HTMLInputElement>(null);
  const dialogOpen = useRef(false);
  dialogOpen.current = panels.anyOpen;
  const handlers = useRef({ onRunEvent: r.onRunEvent, dropFiles: files.dropFiles, followCurrentRun: r.followCurrentRun, key: (_e: KeyboardEvent) => {} });
  handlers.current.onRunEvent = r.onRunEvent;
  handlers.current.followCurrentRun = r.followCurrentRun;
  handlers.current.dropFiles = files.dropFiles;
  handlers.current.key = (e: KeyboardEvent) => {
    const action = shortcut_of(e);
    if (!action) return;
    if (action === 'quickAdd' && dialogOpen.current) return;
    e.preventDefault();
    const actions: Record<typeof action, () => unknown> = {
      save: () => files.save(false),
      saveAs: () => files.save(true),
      open: files.open,
      new: files.newDocument,
      undo: () => d.step('undo'),
      redo: () => d.step('redo'),
      copy: edit.copy,
      paste: edit.paste,
      cut: edit.cut,
      duplicate: edit.duplicate,
      search: () => {
        searchRef.current?.focus();
        searchRef.current?.select();
      },
      group: edit.groupSelected,
      quickAdd: () => {
        if (!dialogOpen.current) panels.setQuickAdd({ x: pointer.current.x, y: pointer.current.y });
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
      .then((reg) => !gone && setRegistry(reg))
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

  const updateParams = r.updateParams;
  const run = r.run;
  const editorActions = useMemo<EditorActions>(
    () => ({
      updateParams: (id, patch) => updateParams(id, patch),
      runUpToHere: (ids) => run(ids),
      pushError: r.pushError,
      chains,
      refreshChains,
    }),
    // The handlers read their state through refs; only these values change what views see.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [r.pushError, chains, refreshChains],
  );

  const { runState } = r;
  const offer = files.offer;

  return (
    <RegistryContext.Provider value={registry}>
      <RunStateContext.Provider value={r.runView}>
        <NoteGroupContext.Provider value={edit.noteGroupActions}>
          <DirectionContext.Provider value={direction}>
            <EditorActionsContext.Provider value={editorActions}>
              <BlockActionsContext.Provider value={blockActions}>
                <div className="shell">
                  <TopBar
                    inShell={client.inShell}
                    running={runState.running}
                    showApply={r.showApply}
                    canUndo={d.canUndo}
                    canRedo={d.canRedo}
                    direction={direction}
                    path={currentPath}
                    dirty={dirty}
                    onRun={() => run()}
                    onStop={r.stop}
                    onApply={r.applyChanges}
                    onValidate={() => void r.validate()}
                    onNew={() => void files.newDocument()}
                    onOpen={() => void files.open()}
                    onSave={() => void files.save(false)}
                    onJson={() => panels.setJsonOpen(true)}
                    onUndo={() => d.step('undo')}
                    onRedo={() => d.step('redo')}
                    onDirection={turn}
                    canTidy={blocks.length >= 2}
                    onTidy={tidy}
                    onExport={() => void files.exportPicture()}
                    onAddNote={edit.addNote}
                    onModels={() => panels.setModelsOpen(true)}
                    onTrain={() => panels.setRecipeOpen({})}
                    system={client.inShell ? <SystemBar SettingsView={SettingsDialog} /> : undefined}
                    status={
                      <RunStatusChip
                        status={status}
                        failure={runState.failure}
                        running={runState.running}
                        ended={runState.ended}
                        elsewhere={runState.elsewhere}
                        onStopElsewhere={r.stop}
                        modelProblems={r.modelProblems}
                        onFocusBlock={focusBlock}
                      />
                    }
                  />
                  <NodePalette
                    registry={registry}
                    onAdd={(kind) => edit.addBlock(kind)}
                    onDrop={(kind, x, y) => edit.addBlock(kind, { x, y })}
                    chains={chains}
                    onChainAdd={edit.insertChain}
                    onChainDelete={(chain) => void edit.deleteChain(chain)}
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
                      onNodesChange={canvas.onNodesChange}
                      onEdgesChange={canvas.onEdgesChange}
                      onConnect={canvas.onConnect}
                      isValidConnection={canvas.isValidConnection}
                      onDragging={d.setDragging}
                      onQuickAdd={panels.setQuickAdd}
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
                      {client.inShell && <StudioLinkBanner client={client} />}
                      {offer && <AutosaveBanner offer={offer} onRestore={files.restore} onDiscard={files.discardOffer} />}
                      {client.inShell && <UpdateBanner />}
                    </div>
                    {client.inShell && <CrashPrompt />}
                  </main>
                  <InspectorPanel
                    blocks={blocks}
                    wires={wires}
                    notes={notes}
                    groups={groups}
                    selectedItems={d.selectedItems}
                    registry={registry}
                    running={runState.running}
                    inShell={client.inShell}
                    projectPath={currentPath}
                    pushError={r.pushError}
                    setParams={updateParams}
                    drawShape={edit.drawShape}
                    runUpToHere={(ids) => run(ids)}
                    groupSelected={edit.groupSelected}
                    updateNote={edit.noteGroupActions.updateNote}
                    deleteNote={edit.deleteNote}
                    updateGroup={edit.noteGroupActions.updateGroup}
                    ungroup={edit.ungroup}
                    saveChain={(id) => void edit.saveChain(id)}
                    runGroup={edit.runGroup}
                    findCameras={() => panels.setCamerasOpen(true)}
                    trainFromFolder={panels.setFolderTrainFor}
                    trainClassifier={panels.setClassifierFor}
                    addResultBlock={edit.addResultBlock}
                    openRecipeDialog={(preselect) => panels.setRecipeOpen({ preselect })}
                    browseDataset={(block, folder) => panels.setDatasetOpen({ block, folder })}
                    openResults={panels.setResultsFor}
                    openStation={(block, folder) => panels.setStationFor({ block, folder })}
                    openPictureMap={panels.setMapFolder}
                    addTrainer={edit.addTrainer}
                  />
                </div>
                <EditorDialogs
                  panels={panels}
                  client={client}
                  latest={latest}
                  doc={doc}
                  blocks={blocks}
                  wires={wires}
                  registry={registry}
                  currentPath={currentPath}
                  loadDocument={d.loadDocument}
                  updateParams={updateParams}
                  writeParams={edit.writeParams}
                  addBlock={edit.addBlock}
                  setBlocks={setBlocks}
                  pickQuickAdd={edit.pickQuickAdd}
                />
              </BlockActionsContext.Provider>
            </EditorActionsContext.Provider>
          </DirectionContext.Provider>
        </NoteGroupContext.Provider>
      </RunStateContext.Provider>
    </RegistryContext.Provider>
  );
}
