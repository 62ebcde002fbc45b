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
  type NodeChange,
} from '@xyflow/react';
import { useEffect, useMemo } from 'react';
import { useDirection, useRegistry } from '../client/contexts';
import type { BlockItem, WireItem } from '../document/document';
import { BlockNode } from './BlockNode';

const nodeTypes = { block: BlockNode };
const CATEGORIES = new Set(['source', 'transform', 'ai', 'measure', 'logic', 'output']);
const DELETE_KEYS = ['Backspace', 'Delete'];
const MULTI_SELECT_KEYS = ['Shift', 'Control', 'Meta'];

interface Props {
  blocks: BlockItem[];
  wires: WireItem[];
  onNodesChange: (changes: NodeChange<BlockItem>[]) => void;
  onEdgesChange: (changes: EdgeChange[]) => void;
  onConnect: (c: Connection) => void;
  isValidConnection: (c: Connection | Edge) => boolean;
  onDragging: (dragging: boolean) => void;
}

export function GraphCanvas({ blocks, wires, onNodesChange, onEdgesChange, onConnect, isValidConnection, onDragging }: Props) {
  const direction = useDirection();
  const registry = useRegistry();
  const miniColor = (item: BlockItem) => {
    const category = registry[item.data.kind]?.category;
    return `var(--cat-${category && CATEGORIES.has(category) ? category : 'unknown'})`;
  };
  const updateNodeInternals = useUpdateNodeInternals();
  const animated = useMemo(() => wires.map((w) => (w.animated ? w : { ...w, animated: true })), [wires]);

  // Handles move to other edges when the flow turns; let the canvas measure them again.
  useEffect(() => {
    updateNodeInternals(blocks.map((b) => b.id));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [direction]);

  return (
    <ReactFlow<BlockItem, Edge>
      nodes={blocks}
      edges={animated}
      nodeTypes={nodeTypes}
      onNodesChange={onNodesChange}
      onEdgesChange={onEdgesChange}
      onConnect={onConnect}
      isValidConnection={isValidConnection}
      onNodeDragStart={() => onDragging(true)}
      onNodeDragStop={() => onDragging(false)}
      onSelectionDragStart={() => onDragging(true)}
      onSelectionDragStop={() => onDragging(false)}
      colorMode="system"
      fitView
      fitViewOptions={{ padding: 0.3 }}
      minZoom={0.2}
      maxZoom={2}
      zoomOnDoubleClick={false}
      deleteKeyCode={DELETE_KEYS}
      multiSelectionKeyCode={MULTI_SELECT_KEYS}
      selectionKeyCode="Shift"
    >
      <Background variant={BackgroundVariant.Dots} gap={22} size={1.4} />
      <Controls position="bottom-left" showInteractive={false} />
      <MiniMap<BlockItem> position="bottom-right" pannable zoomable nodeColor={miniColor} />
    </ReactFlow>
  );
}
