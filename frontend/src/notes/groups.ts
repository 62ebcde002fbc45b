// Notes and groups on the canvas: their items, the frames around members and collapsed groups' wires.
import type { Node } from '@xyflow/react';
import { resolve_end } from '../canvas/connect';
import type { BlockItem, GroupRecord, NoteColor, NoteRecord, WireItem } from '../document/document';

export const NOTE_COLORS: readonly NoteColor[] = ['yellow', 'blue', 'green', 'pink', 'gray'];

export interface NoteData extends Record<string, unknown> {
  text: string;
  color: NoteColor;
}

export interface GroupData extends Record<string, unknown> {
  label: string;
  collapsed: boolean;
  count: number;
  inputs: string[];
  outputs: string[];
}

export type NoteItem = Node<NoteData, 'note'>;
export type GroupItem = Node<GroupData, 'group'>;
export type CanvasItem = BlockItem | NoteItem | GroupItem;

export interface Size {
  width: number;
  height: number;
}

const FRAME_MARGIN = 24;
const LABEL_SPACE = 30;

/** A block's box: its corner and the size the canvas measured, else its explicit size, else 200 × 100. */
export function member_box(block: BlockItem): { x: number; y: number; width: number; height: number } {
  const width = block.measured?.width ?? block.width ?? 200;
  const height = block.measured?.height ?? block.height ?? 100;
  return { x: block.position.x, y: block.position.y, width, height };
}

/** The frame of an expanded group: the members' bounding box with a margin and room for the label. */
export function group_frame(members: readonly BlockItem[]): { x: number; y: number; width: number; height: number } {
  const boxes = members.map(member_box);
  const left = Math.min(...boxes.map((b) => b.x));
  const top = Math.min(...boxes.map((b) => b.y));
  const right = Math.max(...boxes.map((b) => b.x + b.width));
  const bottom = Math.max(...boxes.map((b) => b.y + b.height));
  return {
    x: left - FRAME_MARGIN,
    y: top - FRAME_MARGIN - LABEL_SPACE,
    width: right - left + 2 * FRAME_MARGIN,
    height: bottom - top + 2 * FRAME_MARGIN + LABEL_SPACE,
  };
}

export interface Collapsed {
  /** Blocks hidden inside collapsed groups. */
  hidden: Set<string>;
  /** The wires as the canvas draws them. */
  wires: WireItem[];
  /** Boundary handles of each collapsed group. */
  ports: Map<string, { inputs: string[]; outputs: string[] }>;
}

/** Hides the members of collapsed groups and re-points the wires that cross their boundary. */
export function collapse_groups(groups: readonly GroupRecord[], wires: readonly WireItem[]): Collapsed {
  const owner = new Map<string, string>();
  const ports = new Map<string, { inputs: string[]; outputs: string[] }>();
  for (const g of groups) {
    if (!g.collapsed) continue;
    ports.set(g.id, { inputs: [], outputs: [] });
    for (const id of g.nodes) if (!owner.has(id)) owner.set(id, g.id);
  }
  const shown: WireItem[] = [];
  for (const w of wires) {
    const from = owner.get(w.source);
    const to = owner.get(w.target);
    if (from === undefined && to === undefined) {
      shown.push(w);
      continue;
    }
    if (from !== undefined && from === to) continue;
    const next: WireItem = { ...w };
    if (from !== undefined) {
      const handle = `out:${w.source}.${w.sourceHandle ?? ''}`;
      const list = ports.get(from)!.outputs;
      if (!list.includes(handle)) list.push(handle);
      next.source = from;
      next.sourceHandle = handle;
    }
    if (to !== undefined) {
      const handle = `in:${w.target}.${w.targetHandle ?? ''}`;
      const list = ports.get(to)!.inputs;
      if (!list.includes(handle)) list.push(handle);
      next.target = to;
      next.targetHandle = handle;
    }
    shown.push(next);
  }
  return { hidden: new Set(owner.keys()), wires: shown, ports };
}

/** "{block} · {port}" of a boundary handle. */
export function boundary_label(handle: string): string {
  const end = resolve_end('', handle);
  return `${end.node} · ${end.port}`;
}

export interface ItemInputs {
  blocks: readonly BlockItem[];
  wires: readonly WireItem[];
  notes: readonly NoteRecord[];
  groups: readonly GroupRecord[];
  selected: ReadonlySet<string>;
  /** Sizes the canvas measured for note and group items. */
  sizes: ReadonlyMap<string, Size>;
}

/** Everything the canvas shows, in its stacking order: frames, blocks, collapsed boxes, notes. */
export function canvas_items(input: ItemInputs): { items: CanvasItem[]; wires: WireItem[] } {
  const collapsed = collapse_groups(input.groups, input.wires);
  const byId = new Map(input.blocks.map((b) => [b.id, b]));
  const frames: GroupItem[] = [];
  const boxes: GroupItem[] = [];
  for (const g of input.groups) {
    const members = g.nodes.map((id) => byId.get(id)).filter((b): b is BlockItem => b !== undefined);
    if (members.length === 0) continue;
    const frame = group_frame(members);
    const measured = input.sizes.get(g.id);
    const base = {
      id: g.id,
      type: 'group' as const,
      deletable: false,
      selected: input.selected.has(g.id),
    };
    if (g.collapsed) {
      const ports = collapsed.ports.get(g.id) ?? { inputs: [], outputs: [] };
      const item: GroupItem = {
        ...base,
        position: { x: frame.x + FRAME_MARGIN, y: frame.y + FRAME_MARGIN + LABEL_SPACE },
        zIndex: 1,
        data: { label: g.label, collapsed: true, count: members.length, inputs: ports.inputs, outputs: ports.outputs },
      };
      if (measured) item.measured = measured;
      boxes.push(item);
    } else {
      frames.push({
        ...base,
        position: { x: frame.x, y: frame.y },
        width: frame.width,
        height: frame.height,
        measured: { width: frame.width, height: frame.height },
        zIndex: -1,
        data: { label: g.label, collapsed: false, count: members.length, inputs: [], outputs: [] },
      });
    }
  }
  const blocks = input.blocks.map((b) => {
    const hide = collapsed.hidden.has(b.id);
    return (b.hidden ?? false) === hide ? b : { ...b, hidden: hide };
  });
  const notes: NoteItem[] = input.notes.map((n) => ({
    id: n.id,
    type: 'note',
    position: { x: n.x, y: n.y },
    width: n.width,
    height: n.height,
    measured: input.sizes.get(n.id) ?? { width: n.width, height: n.height },
    selected: input.selected.has(n.id),
    data: { text: n.text, color: n.color ?? 'yellow' },
  }));
  return { items: [...frames, ...blocks, ...boxes, ...notes], wires: collapsed.wires };
}

/** Adds a group: its members leave every other group, and groups left empty are dropped. */
export function add_group(groups: readonly GroupRecord[], group: GroupRecord): GroupRecord[] {
  const taken = new Set(group.nodes);
  const kept: GroupRecord[] = [];
  for (const g of groups) {
    const nodes = g.nodes.filter((id) => !taken.has(id));
    if (nodes.length === 0) continue;
    kept.push(nodes.length === g.nodes.length ? g : { ...g, nodes });
  }
  return [...kept, group];
}

/** Members with no wire to another member: where a run of the group ends. */
export function group_end_blocks(members: readonly string[], wires: readonly { source: string; target: string }[]): Set<string> {
  const inside = new Set(members);
  return new Set(members.filter((m) => !wires.some((w) => w.source === m && w.target !== m && inside.has(w.target))));
}

/** "note:" or "group:" and the time in base 36; a later time when that id is taken. */
export function new_item_id(prefix: 'note:' | 'group:', now: number, taken: ReadonlySet<string>): string {
  let t = now;
  while (taken.has(`${prefix}${t.toString(36)}`)) t += 1;
  return `${prefix}${t.toString(36)}`;
}
