import type { ReactFlowInstance } from '@xyflow/react';
import { useCallback, useMemo, useRef, useState, type MutableRefObject } from 'react';
import { connect_wire } from '../canvas/connect';
import { default_params } from '../client/catalog';
import type { ApiClient } from '../client/client';
import type { RunState } from '../client/contexts';
import type { ParamSpec } from '../client/types';
import { block_item, unique_block_id, wanted_block_id, wire_item, type BlockItem, type WireItem } from '../document/document';
import { fragment_of, parse_fragment, place_fragment, type GraphFragment } from '../document/fragment';
import { with_trainer_block } from '../models/trainer';
import type { NoteGroupActions } from '../notes/context';
import { add_group, group_end_blocks, new_item_id } from '../notes/groups';
import { read_chains, type Chain } from '../palette/chains';
import { first_port_for } from '../palette/search';
import { corner_after, corner_near, inside } from './placement';
import { block_room, type Rect } from './room';
import { deselect, type DocumentState, type Latest } from './useDocument';
import type { Panels } from './usePanels';

const CHAIN_QUESTION_TITLE = 'ZORQ Studio';

interface EditingInputs {
  client: ApiClient;
  flow: ReactFlowInstance<BlockItem, WireItem>;
  latest: MutableRefObject<Latest>;
  document: DocumentState;
  panels: Panels;
  pointer: MutableRefObject<{ x: number; y: number }>;
  modelProblems: Record<string, string>;
  runState: RunState;
  run(chosen?: ReadonlySet<string>): void;
  fail(e: unknown): void;
}

/** Edits that add, copy, group or remove items, and the saved chains of blocks. */
export function useEditing({ client, flow, latest, document: d, panels, pointer, modelProblems, runState, run, fail }: EditingInputs) {
  const { setBlocks, setWires, setNotes, setGroups, setSelectedItems } = d;
  const copied = useRef<GraphFragment | undefined>(undefined);
  const [chains, setChains] = useState<Chain[]>([]);

  // --- Copy and paste ---

  const selectedIds = () => new Set(latest.current.blocks.filter((b) => b.selected).map((b) => b.id));

  /**
   * Adds a copied fragment with its top-left corner at `wanted`, or at the free place nearest to
   * it: a paste never lands on the blocks it was copied from, nor on any other.
   */
  const insertFragment = (fragment: GraphFragment, wanted: { x: number; y: number }) => {
    const { blocks: bs, notes: ns, registry } = latest.current;
    const placed = place_fragment(fragment, new Set(bs.map((b) => b.id)), wanted);
    const added = placed.nodes.map((n, i) => ({ ...block_item(n, i), selected: true }));
    // A copy is as large as the block it was copied from, where that is on the canvas.
    const boxes = added.map((b, i) => {
      const source = bs.find((o) => o.id === fragment.nodes[i].id && o.data.kind === b.data.kind);
      const { width, height } = block_room(source ?? b, registry, runState);
      return { ...b.position, width, height };
    });
    const left = Math.min(...boxes.map((b) => b.x));
    const top = Math.min(...boxes.map((b) => b.y));
    const size = { width: Math.max(...boxes.map((b) => b.x + b.width)) - left, height: Math.max(...boxes.map((b) => b.y + b.height)) - top };
    const taken = [...bs.map((b) => block_room(b, registry, runState)), ...ns.map((n) => ({ x: n.x, y: n.y, width: n.width, height: n.height }))];
    const at = corner_near(taken, size, { x: left, y: top }, visibleRect());
    const moved = added.map((b) => ({ ...b, position: { x: b.position.x + at.x - left, y: b.position.y + at.y - top } }));
    setBlocks((old) => [...old.map(deselect), ...moved]);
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

  // --- Blocks ---

  /** The canvas point under a screen point, or under the centre of the window. */
  const canvasPoint = (screen?: { x: number; y: number }) =>
    flow.screenToFlowPosition(screen ?? { x: window.innerWidth / 2, y: window.innerHeight / 2 });

  /** The part of the canvas in view, in canvas coordinates. */
  const visibleRect = (): Rect => {
    const pane = window.document.querySelector('.react-flow')?.getBoundingClientRect();
    const box = pane ?? { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    const from = flow.screenToFlowPosition({ x: box.left, y: box.top });
    const to = flow.screenToFlowPosition({ x: box.right, y: box.bottom });
    return { x: from.x, y: from.y, width: to.x - from.x, height: to.y - from.y };
  };

  /**
   * A clicked block goes after the selected block along the flow, else into free space near the
   * middle of the view; either way never onto another block (counting what blocks show while a
   * graph runs), and the view follows when the place is out of sight.
   */
  const freePlace = (block: BlockItem) => {
    const { blocks: bs, notes: ns, registry } = latest.current;
    const taken = [...bs.map((b) => block_room(b, registry, runState)), ...ns.map((n) => ({ x: n.x, y: n.y, width: n.width, height: n.height }))];
    const { width, height } = block_room(block, registry, runState);
    const size = { width, height };
    const view = visibleRect();
    const selected = bs.filter((b) => b.selected).at(-1);
    const at = selected
      ? corner_after(taken, size, d.direction, block_room(selected, registry, runState))
      : corner_near(taken, size, { x: view.x + view.width / 2 - 100, y: view.y + view.height / 2 - 30 }, view);
    if (!inside(view, { ...at, ...size })) void flow.setCenter(at.x + width / 2, at.y + height / 2, { zoom: flow.getZoom(), duration: 200 });
    return at;
  };

  /** Adds a block at a screen point (a drop or the quick-add menu), or by `freePlace` for a click. */
  const addBlock = (kind: string, screen?: { x: number; y: number }): string => {
    const id = unique_block_id(wanted_block_id(kind), new Set(latest.current.blocks.map((b) => b.id)));
    const block: BlockItem = {
      id,
      type: 'block',
      position: { x: 0, y: 0 },
      selected: true,
      data: { kind, params: default_params(latest.current.registry, kind) },
    };
    if (screen) {
      const at = canvasPoint(screen);
      block.position = { x: at.x - 100, y: at.y - 30 };
    } else block.position = freePlace(block);
    setBlocks((bs) => [...bs.map(deselect), block]);
    setSelectedItems(new Set());
    return id;
  };

  const pickQuickAdd = (kind: string) => {
    const request = panels.quickAdd;
    panels.setQuickAdd(undefined);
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
    panels.setShapeRequest({ block, key: spec.key, label: spec.label, shape: spec.shape === 'line' ? 'line' : 'polygon', value });

  // --- Notes and groups ---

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
    [latest, setBlocks, setGroups, setNotes],
  );

  const forgetItem = (id: string) =>
    setSelectedItems((prev) => {
      if (!prev.has(id)) return prev;
      const next = new Set(prev);
      next.delete(id);
      return next;
    });

  const deleteNote = (id: string) => {
    setNotes((ns) => ns.filter((n) => n.id !== id));
    forgetItem(id);
  };

  const ungroup = (id: string) => {
    setGroups((gs) => gs.filter((g) => g.id !== id));
    forgetItem(id);
  };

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

  // --- Chains ---

  const refreshChains = useCallback(() => {
    client
      .chains_list()
      .then((list) => setChains(read_chains(list)))
      .catch(() => setChains([]));
  }, [client]);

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

  return {
    copy,
    paste,
    cut,
    duplicate,
    addBlock,
    pickQuickAdd,
    writeParams,
    addResultBlock,
    addTrainer,
    drawShape,
    addNote,
    groupSelected,
    noteGroupActions,
    deleteNote,
    ungroup,
    runGroup,
    chains,
    refreshChains,
    insertChain,
    saveChain,
    deleteChain,
  };
}
