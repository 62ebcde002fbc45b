// Which wires the canvas accepts, and how an accepted one is added.
import type { Connection } from '@xyflow/react';
import { PortTypeCompat } from '../client/catalog';
import type { Registry } from '../client/types';
import { wire_id, type WireItem } from '../document/document';

export interface WireEnds {
  source: string;
  sourceHandle: string;
  target: string;
  targetHandle: string;
}

/** A collapsed group's boundary handle "in:{block}.{port}" / "out:{block}.{port}" names a block's port. */
export function resolve_end(node: string, handle: string | null | undefined): { node: string; port: string } {
  const h = handle ?? '';
  const m = /^(?:in|out):(.+)\.([^.]*)$/.exec(h);
  return m ? { node: m[1], port: m[2] } : { node, port: h };
}

export function resolve_connection(c: Connection | WireItem): WireEnds {
  const from = resolve_end(c.source, c.sourceHandle);
  const to = resolve_end(c.target, c.targetHandle);
  return { source: from.node, sourceHandle: from.port, target: to.node, targetHandle: to.port };
}

export function can_connect(
  registry: Registry,
  kindOf: (block: string) => string | undefined,
  c: Connection | WireItem,
): boolean {
  const w = resolve_connection(c);
  if (w.source === w.target) return false;
  const fromKind = kindOf(w.source);
  const toKind = kindOf(w.target);
  const out = fromKind ? registry[fromKind]?.outputs.find((p) => p.name === w.sourceHandle) : undefined;
  const inp = toKind ? registry[toKind]?.inputs.find((p) => p.name === w.targetHandle) : undefined;
  if (!out || !inp) return false;
  return PortTypeCompat(out.type, inp.type);
}

/** Appends the wire unless the same two ports are already wired. */
export function connect_wire(wires: WireItem[], c: Connection | WireItem): WireItem[] {
  const w = resolve_connection(c);
  const id = wire_id(w.source, w.sourceHandle, w.target, w.targetHandle);
  if (wires.some((x) => x.id === id)) return wires;
  return [...wires, { id, ...w }];
}
