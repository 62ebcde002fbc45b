import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import type { Direction } from '../client/contexts';
import type { Registry } from '../client/types';
import type { start_work } from '../document/autosave';
import {
  compact_text,
  normalized_json,
  read_document,
  StarterGraph,
  write_document,
  type BlockItem,
  type GroupRecord,
  type NoteRecord,
  type ProjectDocument,
  type WireItem,
} from '../document/document';
import { UndoHistory } from '../document/undo';
import { canvas_items, type CanvasItem, type Size } from '../notes/groups';
import type { Chain } from '../palette/chains';

const STARTER_TEXT = normalized_json(StarterGraph);

export const deselect = (b: BlockItem) => (b.selected ? { ...b, selected: false } : b);

/** Latest values for handlers called from long-lived subscriptions and timers. */
export interface Latest {
  doc: ProjectDocument;
  docText: string;
  dirty: boolean;
  currentPath: string | null;
  blocks: BlockItem[];
  wires: WireItem[];
  notes: NoteRecord[];
  groups: GroupRecord[];
  chains: Chain[];
  items: CanvasItem[];
  sentGraph: ProjectDocument | undefined;
  registry: Registry;
}

export type Boot = ReturnType<typeof start_work>;

/** The graph being edited: its items, its file, what was saved and the undo history. */
export function useDocument(boot: Boot) {
  const starter = useMemo(() => read_document(boot.value), [boot]);

  const [blocks, setBlocks] = useState<BlockItem[]>(starter.blocks);
  const [wires, setWires] = useState<WireItem[]>(starter.wires);
  const [direction, setDirection] = useState<Direction>(starter.direction);
  const [notes, setNotes] = useState<NoteRecord[]>(starter.notes);
  const [groups, setGroups] = useState<GroupRecord[]>(starter.groups);
  // The document as read, so that keys of a newer version are written back where they were.
  const [asRead, setAsRead] = useState(starter.asRead);
  const [currentPath, setCurrentPath] = useState<string | null>(boot.path);
  const [savedJson, setSavedJson] = useState(STARTER_TEXT);
  const history = useRef(new UndoHistory());
  const undoRef = useRef(normalized_json(boot.value));
  const [, historyChanged] = useReducer((n: number) => n + 1, 0);
  const [dragging, setDragging] = useState(false);
  const [selectedItems, setSelectedItems] = useState<ReadonlySet<string>>(() => new Set());
  const [sizes, setSizes] = useState<ReadonlyMap<string, Size>>(() => new Map());

  const doc = useMemo(
    () => write_document({ blocks, wires, direction, notes, groups, asRead }),
    [blocks, wires, direction, notes, groups, asRead],
  );
  const docText = useMemo(() => compact_text(doc), [doc]);
  const dirty = docText !== savedJson;
  const view = useMemo(
    () => canvas_items({ blocks, wires, notes, groups, selected: selectedItems, sizes }),
    [blocks, wires, notes, groups, selectedItems, sizes],
  );

  /** Replaces the content without recording the load as an edit; throws when it is no graph. */
  const loadDocument = useCallback((value: unknown) => {
    const content = read_document(value);
    setBlocks(content.blocks);
    setWires(content.wires);
    setDirection(content.direction);
    setNotes(content.notes);
    setGroups(content.groups);
    setAsRead(content.asRead);
    setSelectedItems(new Set());
    undoRef.current = normalized_json(value);
  }, []);

  /** Loads a document as the one on disk at `path`, with a fresh history. */
  const replaceDocument = useCallback(
    (value: unknown, path: string | null) => {
      loadDocument(value);
      setCurrentPath(path);
      setSavedJson(normalized_json(value));
      history.current.clear();
      historyChanged();
    },
    [loadDocument],
  );

  // An edit joins the history once the document has been still for a moment, never mid-drag.
  const latestText = useRef(docText);
  latestText.current = docText;
  useEffect(() => {
    if (dragging) return;
    const timer = window.setTimeout(() => {
      const current = latestText.current;
      if (current !== undoRef.current) {
        history.current.record(undoRef.current);
        undoRef.current = current;
        historyChanged();
      }
    }, 250);
    return () => window.clearTimeout(timer);
  }, [docText, dragging]);

  const step = (to: 'undo' | 'redo') => {
    const current = latestText.current;
    if (current !== undoRef.current) {
      history.current.record(undoRef.current);
      undoRef.current = current;
    }
    const entry = to === 'undo' ? history.current.undo(current) : history.current.redo(current);
    if (entry !== undefined) loadDocument(JSON.parse(entry));
    historyChanged();
  };
  const canUndo = history.current.canUndo || docText !== undoRef.current;
  const canRedo = history.current.canRedo;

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

  return {
    blocks,
    setBlocks,
    wires,
    setWires,
    direction,
    setDirection,
    notes,
    setNotes,
    groups,
    setGroups,
    currentPath,
    setCurrentPath,
    setSavedJson,
    selectedItems,
    setSelectedItems,
    sizes,
    setSizes,
    setDragging,
    doc,
    docText,
    dirty,
    view,
    loadDocument,
    replaceDocument,
    step,
    canUndo,
    canRedo,
  };
}

export type DocumentState = ReturnType<typeof useDocument>;
