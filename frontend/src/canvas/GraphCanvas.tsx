import {
  Background,
  BackgroundVariant,
  Controls,
  MiniMap,
  ReactFlow,
  useUpdateNodeInternals,
  type Connection,
  type Edge,
  type EdgeChange,
  type FinalConnectionState,
  type NodeChange,
} from '@xyflow/react';
import { useEffect, useMemo } from 'react';
import { useDirection, useRegistry } from '../client/contexts';
import type { WireItem } from '../document/document';
import { GroupNode } from '../notes/GroupNode';
import type { CanvasItem } from '../notes/groups';
import { NoteNode } from '../notes/NoteNode';
import type { QuickAddRequest } from '../palette/QuickAddMenu';
import { BlockNode } from './BlockNode';

const nodeTypes = { block: BlockNode, note: NoteNode, group: GroupNode };
const CATEGORIES = new Set(['source', 'transform', 'ai', 'measure', 'logic', 'output']);
const DELETE_KEYS = ['Backspace', 'Delete'];
const MULTI_SELECT_KEYS = ['Shift', 'Control', 'Meta'];

interface Props {
  items: CanvasItem[];
  wires: WireItem[];
  onNodesChange: (changes: NodeChange<CanvasItem>[]) => void;
  onEdgesChange: (changes: EdgeChange[]) => void;
  onConnect: (c: Connection) => void;
  isValidConnection: (c: Connection | Edge) => boolean;
  onDragging: (dragging: boolean) => void;
  onQuickAdd: (request: QuickAddRequest) => void;
}

const on_pane = (target: EventTarget | null) => target instanceof Element && target.classList.contains('react-flow__pane');

export function GraphCanvas({ items, wires, onNodesChange, onEdgesChange, onConnect, isValidConnection, onDragging, onQuickAdd }: Props) {
  const direction = useDirection();
  const registry = useRegistry();
  const miniColor = (item: CanvasItem) => {
    if (item.type !== 'block') return 'var(--cat-unknown)';
    const category = registry[item.data.kind]?.category;
    return `var(--cat-${category && CATEGORIES.has(category) ? category : 'unknown'})`;
  };
  const updateNodeInternals = useUpdateNodeInternals();
  const animated = useMemo(() => wires.map((w) => (w.animated ? w : { ...w, animated: true })), [wires]);

  // Handles move to other edges when the flow turns; let the canvas measure them again.
  useEffect(() => {
    updateNodeInternals(items.map((b) => b.id));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [direction]);

  /** A wire let go over the empty pane offers the kinds that can take it. */
  const onConnectEnd = (event: MouseEvent | TouchEvent, state: FinalConnectionState) => {
    if (state.isValid || !state.fromNode || !state.fromHandle) return;
    const point = 'changedTouches' in event ? event.changedTouches[0] : event;
    if (!point) return;
    const target = 'changedTouches' in event ? document.elementFromPoint(point.clientX, point.clientY) : event.target;
    if (!on_pane(target)) return;
    const from = state.fromNode;
    if (from.type !== 'block') return;
    const spec = registry[String(from.data.kind)];
    const output = state.fromHandle.type === 'source';
    const port = (output ? spec?.outputs : spec?.inputs)?.find((p) => p.name === state.fromHandle!.id);
    if (!port) return;
    onQuickAdd({
      x: point.clientX,
      y: point.clientY,
      wire: { side: output ? 'output' : 'input', type: port.type, node: from.id, port: port.name },
    });
  };

  return (
    <ReactFlow<CanvasItem, Edge>
      nodes={items}
      edges={animated}
      nodeTypes={nodeTypes}
      onNodesChange={onNodesChange}
      onEdgesChange={onEdgesChange}
      onConnect={onConnect}
      onConnectEnd={onConnectEnd}
      isValidConnection={isValidConnection}
      onNodeDragStart={() => onDragging(true)}
      onNodeDragStop={() => onDragging(false)}
      onSelectionDragStart={() => onDragging(true)}
      onSelectionDragStop={() => onDragging(false)}
      onPaneContextMenu={(e) => {
        e.preventDefault();
        onQuickAdd({ x: e.clientX, y: e.clientY });
      }}
      onDoubleClick={(e) => {
        if (on_pane(e.target)) onQuickAdd({ x: e.clientX, y: e.clientY });
      }}
      colorMode="system"
      fitView
      fitViewOptions={{ padding: 0.3, maxZoom: 1 }}
      minZoom={0.2}
      maxZoom={2}
      zoomOnDoubleClick={false}
      deleteKeyCode={DELETE_KEYS}
      multiSelectionKeyCode={MULTI_SELECT_KEYS}
      selectionKeyCode="Shift"
      panActivationKeyCode={null}
      elevateNodesOnSelect={false}
    >
      <Background variant={BackgroundVariant.Dots} gap={22} size={1.4} />
      <Controls position="bottom-left" showInteractive={false} />
      <MiniMap<CanvasItem> position="bottom-right" pannable zoomable nodeColor={miniColor} />
    </ReactFlow>
  );
}
