// The project document as the editor writes and reads it, and its mapping to canvas items.
import type { Edge, Node } from '@xyflow/react';
import type { Direction } from '../client/contexts';

export interface UiRecord {
  x: number;
  y: number;
  preview?: boolean;
  preview_port?: string;
  width?: number;
  height?: number;
}

export interface NodeRecord {
  id: string;
  kind: string;
  params: Record<string, unknown>;
  ui?: UiRecord;
}

export interface Endpoint {
  node: string;
  port: string;
}

export interface EdgeRecord {
  from: Endpoint;
  to: Endpoint;
}

export type NoteColor = 'yellow' | 'blue' | 'green' | 'pink' | 'gray';

export interface NoteRecord {
  id: string;
  text: string;
  x: number;
  y: number;
  width: number;
  height: number;
  color?: NoteColor;
}

export interface GroupRecord {
  id: string;
  label: string;
  nodes: string[];
  collapsed?: boolean;
}

export interface ProjectDocument {
  version: 1;
  layout?: { direction: 'TB' | 'BT' };
  notes?: NoteRecord[];
  groups?: GroupRecord[];
  nodes: NodeRecord[];
  edges: EdgeRecord[];
}

export interface BlockData extends Record<string, unknown> {
  kind: string;
  params: Record<string, unknown>;
  preview?: boolean;
  previewPort?: string;
  /** The record as the file held it, for the keys this editor does not know. */
  asRead?: Record<string, unknown>;
}

export type BlockItem = Node<BlockData, 'block'>;
export type WireItem = Edge;

/** Everything of the document that the editor holds apart from the file itself. */
export interface EditorContent {
  blocks: BlockItem[];
  wires: WireItem[];
  direction: Direction;
  notes: NoteRecord[];
  groups: GroupRecord[];
  /** The document as the file held it, for the keys this editor does not know. */
  asRead?: Record<string, unknown>;
}

export const NOT_A_GRAPH = 'not an ZORQ graph (version 1)';

export function is_graph_document(value: unknown): value is { version: 1; nodes: unknown[] } {
  return (
    value !== null &&
    typeof value === 'object' &&
    !Array.isArray(value) &&
    (value as { version?: unknown }).version === 1 &&
    Array.isArray((value as { nodes?: unknown }).nodes)
  );
}

export function wire_id(from: string, fromPort: string, to: string, toPort: string): string {
  return `${from}.${fromPort}->${to}.${toPort}`;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// The keys this editor writes, per record.
const DOCUMENT_KEYS = ['version', 'layout', 'notes', 'groups', 'nodes', 'edges'];
const LAYOUT_KEYS = ['direction'];
const NOTE_KEYS = ['id', 'text', 'x', 'y', 'width', 'height', 'color'];
const GROUP_KEYS = ['id', 'label', 'nodes', 'collapsed'];
const NODE_KEYS = ['id', 'kind', 'params', 'ui'];
const UI_KEYS = ['x', 'y', 'preview', 'preview_port', 'width', 'height'];
const EDGE_KEYS = ['from', 'to'];
const ENDPOINT_KEYS = ['node', 'port'];

/**
 * The record as the editor writes it, with the keys it does not know put back from the record
 * as read (a newer version's, or ones typed by hand): each stays after the known key it
 * followed there, or first when it came before all of them, in the order it had.
 */
function with_unknown_keys<T extends object>(written: T, asRead: unknown, known: readonly string[]): T {
  if (!isObject(asRead)) return written;
  const own = written as Record<string, unknown>;
  const first: [string, unknown][] = [];
  const after = new Map<string, [string, unknown][]>();
  let anchor: string | undefined;
  for (const [key, value] of Object.entries(asRead)) {
    if (known.includes(key)) {
      if (key in own) anchor = key;
    } else if (anchor === undefined) {
      first.push([key, value]);
    } else {
      const list = after.get(anchor) ?? [];
      list.push([key, value]);
      after.set(anchor, list);
    }
  }
  if (first.length === 0 && after.size === 0) return written;
  const out = [...first];
  for (const [key, value] of Object.entries(own)) out.push([key, value], ...(after.get(key) ?? []));
  return Object.fromEntries(out) as T;
}

const member = (record: unknown, key: string): unknown => (isObject(record) ? record[key] : undefined);

/** One node record as a block item; `index` places a record without `ui`. */
export function block_item(record: NodeRecord, index: number): BlockItem {
  const ui = isObject(record.ui) ? (record.ui as Partial<UiRecord>) : undefined;
  const data: BlockData = {
    kind: record.kind,
    params: isObject(record.params) ? structuredClone(record.params) : {},
    asRead: record as unknown as Record<string, unknown>,
  };
  if (ui?.preview === true) data.preview = true;
  if (ui && typeof ui.preview_port === 'string') data.previewPort = ui.preview_port;
  const item: BlockItem = {
    id: record.id,
    type: 'block',
    position: ui ? { x: Number(ui.x), y: Number(ui.y) } : { x: 300 * index, y: 80 },
    selected: false,
    data,
  };
  if (ui && typeof ui.width === 'number' && typeof ui.height === 'number') {
    item.width = ui.width;
    item.height = ui.height;
  }
  return item;
}

export function wire_item(edge: EdgeRecord): WireItem {
  return {
    id: wire_id(edge.from.node, edge.from.port, edge.to.node, edge.to.port),
    source: edge.from.node,
    sourceHandle: edge.from.port,
    target: edge.to.node,
    targetHandle: edge.to.port,
    data: { asRead: edge },
  };
}

/** Reads a document into canvas items; throws "not an ZORQ graph (version 1)" for anything else. */
export function read_document(value: unknown): EditorContent {
  if (!is_graph_document(value)) throw new Error(NOT_A_GRAPH);
  const doc = value as unknown as Partial<ProjectDocument> & { nodes: NodeRecord[] };
  const edges = Array.isArray(doc.edges) ? doc.edges : [];
  const dir = isObject(doc.layout) ? doc.layout.direction : undefined;
  return {
    blocks: doc.nodes.map(block_item),
    wires: edges.map(wire_item),
    direction: dir === 'TB' || dir === 'BT' ? dir : 'LR',
    notes: Array.isArray(doc.notes) ? structuredClone(doc.notes) : [],
    groups: Array.isArray(doc.groups) ? structuredClone(doc.groups) : [],
    asRead: doc,
  };
}

const whole = (n: unknown) => (typeof n === 'number' ? Math.round(n) : n) as number;

export function node_record(block: BlockItem): NodeRecord {
  const ui: UiRecord = { x: Math.round(block.position.x), y: Math.round(block.position.y) };
  if (block.data.preview) {
    ui.preview = true;
    if (block.data.previewPort) ui.preview_port = block.data.previewPort;
  }
  if (typeof block.width === 'number' && typeof block.height === 'number') {
    ui.width = Math.round(block.width);
    ui.height = Math.round(block.height);
  }
  const asRead = block.data.asRead;
  const record = { id: block.id, kind: block.data.kind, params: block.data.params, ui: with_unknown_keys(ui, member(asRead, 'ui'), UI_KEYS) };
  return with_unknown_keys(record, asRead, NODE_KEYS);
}

export function edge_record(wire: WireItem): EdgeRecord {
  const asRead = wire.data?.asRead;
  const record = {
    from: with_unknown_keys({ node: wire.source, port: wire.sourceHandle ?? '' }, member(asRead, 'from'), ENDPOINT_KEYS),
    to: with_unknown_keys({ node: wire.target, port: wire.targetHandle ?? '' }, member(asRead, 'to'), ENDPOINT_KEYS),
  };
  return with_unknown_keys(record, asRead, EDGE_KEYS);
}

/** The document in its written key order. */
export function write_document(content: EditorContent): ProjectDocument {
  const doc = { version: 1 } as ProjectDocument;
  if (content.direction !== 'LR') doc.layout = with_unknown_keys({ direction: content.direction }, member(content.asRead, 'layout'), LAYOUT_KEYS);
  if (content.notes.length > 0) {
    doc.notes = content.notes.map((n) => {
      const note: NoteRecord = { id: n.id, text: n.text, x: whole(n.x), y: whole(n.y), width: whole(n.width), height: whole(n.height) };
      if (n.color !== undefined) note.color = n.color;
      return with_unknown_keys(note, n, NOTE_KEYS);
    });
  }
  const ids = new Set(content.blocks.map((b) => b.id));
  const groups: GroupRecord[] = [];
  for (const g of content.groups) {
    const members = (Array.isArray(g.nodes) ? g.nodes : []).filter((id) => ids.has(id));
    if (members.length === 0) continue;
    const group: GroupRecord = { id: g.id, label: g.label, nodes: members };
    if (g.collapsed !== undefined) group.collapsed = g.collapsed;
    groups.push(with_unknown_keys(group, g, GROUP_KEYS));
  }
  if (groups.length > 0) doc.groups = groups;
  doc.nodes = content.blocks.map(node_record);
  doc.edges = content.wires.map(edge_record);
  return with_unknown_keys(doc, content.asRead, DOCUMENT_KEYS);
}

export function compact_text(doc: ProjectDocument): string {
  return JSON.stringify(doc);
}

/** The text of a saved file: two-space indent and a final line feed. */
export function pretty_text(doc: ProjectDocument): string {
  return `${JSON.stringify(doc, null, 2)}\n`;
}

export function normalized_json(value: unknown): string {
  return compact_text(write_document(read_document(value)));
}

/** The wanted id when free; else its stem (without trailing digits, "node" when empty) with 2, 3, … */
export function unique_block_id(wanted: string, used: ReadonlySet<string>): string {
  if (!used.has(wanted)) return wanted;
  const stem = wanted.replace(/\d+$/, '') || 'node';
  for (let n = 2; ; n++) {
    const id = `${stem}${n}`;
    if (!used.has(id)) return id;
  }
}

/** The id a new block of this kind wants: the part after the first dot, then "1". */
export function wanted_block_id(kind: string): string {
  const dot = kind.indexOf('.');
  return `${dot < 0 ? 'node' : kind.slice(dot + 1)}1`;
}

export const StarterGraph: ProjectDocument = {
  version: 1,
  nodes: [
    { id: 'cam', kind: 'source.media', params: { source: 'test:1280x720', decode: 'auto' }, ui: { x: 40, y: 120 } },
    { id: 'det', kind: 'ai.detect', params: { model: 'models/rfdetr-small', threshold: 0.5 }, ui: { x: 380, y: 100 } },
    { id: 'preview', kind: 'out.preview', params: {}, ui: { x: 720, y: 120 } },
  ],
  edges: [
    { from: { node: 'cam', port: 'frames' }, to: { node: 'det', port: 'frames' } },
    { from: { node: 'det', port: 'frames' }, to: { node: 'preview', port: 'frames' } },
    { from: { node: 'det', port: 'detections' }, to: { node: 'preview', port: 'detections' } },
  ],
};

export const EmptyDocument: ProjectDocument = { version: 1, nodes: [], edges: [] };

/** Turns block positions between flow directions; vertical layouts are 1.5 times wider across. */
export function turn_position(p: { x: number; y: number }, from: Direction, to: Direction): { x: number; y: number } {
  const along = from === 'LR' ? p.x : from === 'TB' ? p.y : -p.y;
  const across = from === 'LR' ? p.y : p.x / 1.5;
  if (to === 'LR') return { x: Math.round(along), y: Math.round(across) };
  if (to === 'TB') return { x: Math.round(across * 1.5), y: Math.round(along) };
  return { x: Math.round(across * 1.5), y: Math.round(-along) };
}
