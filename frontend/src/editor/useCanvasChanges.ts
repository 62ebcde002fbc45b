import { applyEdgeChanges, applyNodeChanges, type Connection, type EdgeChange, type NodeChange } from '@xyflow/react';
import { useCallback, useRef, type MutableRefObject } from 'react';
import { can_connect, connect_wire } from '../canvas/connect';
import type { BlockItem, WireItem } from '../document/document';
import type { CanvasItem, Size } from '../notes/groups';
import { room_for_grown } from './room';
import type { DocumentState, Latest } from './useDocument';

type Setters = Pick<DocumentState, 'setBlocks' | 'setWires' | 'setNotes' | 'setSelectedItems' | 'setSizes'>;

/** The canvas's change handlers: moves, selections, sizes, removals and new wires. */
export function useCanvasChanges(latest: MutableRefObject<Latest>, { setBlocks, setWires, setNotes, setSelectedItems, setSizes }: Setters) {
  // The flow direction of the last measurements: a turn redraws every block, which is no growth.
  const measuredIn = useRef<string | undefined>(undefined);
  /** Sorts the canvas's item changes: notes and groups change their records, blocks go to the block list. */
  const onNodesChange = useCallback(
    (changes: NodeChange<CanvasItem>[]) => {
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
        // A block that grows by itself (not resized by hand) moves its neighbours out of its way.
        const direction = latest.current.doc.layout?.direction ?? 'LR';
        const measured = own.some((c) => c.type === 'dimensions');
        const turned = measured && measuredIn.current !== undefined && measuredIn.current !== direction;
        if (measured) measuredIn.current = direction;
        const grew = !turned && own.some((c) => c.type === 'dimensions' && c.resizing === undefined && !c.setAttributes);
        setBlocks((bs) => {
          const next = applyNodeChanges(own, bs).map((b) => {
            const shift = memberShift.get(b.id);
            return shift ? { ...b, position: { x: b.position.x + shift.x, y: b.position.y + shift.y } } : b;
          });
          return grew ? room_for_grown(bs, next, direction) : next;
        });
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
    },
    [latest, setBlocks, setNotes, setSelectedItems, setSizes],
  );
  const onEdgesChange = useCallback((changes: EdgeChange[]) => setWires((ws) => applyEdgeChanges(changes, ws)), [setWires]);
  const onConnect = useCallback((c: Connection) => setWires((ws) => connect_wire(ws, c)), [setWires]);
  const isValidConnection = useCallback(
    (c: Connection | WireItem) =>
      can_connect(latest.current.registry, (id) => latest.current.blocks.find((b) => b.id === id)?.data.kind, c),
    [latest],
  );
  return { onNodesChange, onEdgesChange, onConnect, isValidConnection };
}
