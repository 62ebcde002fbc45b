import { Handle, Position, type NodeProps } from '@xyflow/react';
import { memo } from 'react';
import { useDirection, type Direction } from '../client/contexts';
import { useNoteGroup } from './context';
import { boundary_label, type GroupItem } from './groups';

const IN_SIDE: Record<Direction, Position> = { LR: Position.Left, TB: Position.Top, BT: Position.Bottom };
const OUT_SIDE: Record<Direction, Position> = { LR: Position.Right, TB: Position.Bottom, BT: Position.Top };

/** A group's dashed frame around its blocks, or, collapsed, one box with its boundary ports. */
export const GroupNode = memo(function GroupNode({ id, data, selected }: NodeProps<GroupItem>) {
  const actions = useNoteGroup();
  const direction = useDirection();
  const label = data.label === '' ? 'Group' : data.label;
  const toggle = (
    <button
      type="button"
      className="group-toggle nodrag"
      title={data.collapsed ? 'Expand: show the blocks inside' : 'Collapse into one box'}
      onClick={() => actions.updateGroup(id, { collapsed: !data.collapsed })}
    >
      {data.collapsed ? '▸' : '▾'}
    </button>
  );

  if (!data.collapsed) {
    return (
      <div className={`group-frame${selected ? ' selected' : ''}`}>
        <div className="group-label">
          {toggle}
          <span>{label}</span>
          <span className="muted"> · {data.count} blocks</span>
        </div>
      </div>
    );
  }

  const port = (handle: string, side: 'in' | 'out') => (
    <div key={handle} className={`port ${side}`}>
      <Handle
        id={handle}
        type={side === 'in' ? 'target' : 'source'}
        position={side === 'in' ? IN_SIDE[direction] : OUT_SIDE[direction]}
        className="port-handle"
      />
      <span className="port-label">{boundary_label(handle)}</span>
    </div>
  );

  return (
    <div className={`block group-box${selected ? ' selected' : ''}`} data-category="group">
      <div className="block-header">
        {toggle}
        <span className="block-title">{label}</span>
      </div>
      <div className="block-summary">{data.count} blocks inside</div>
      {(data.inputs.length > 0 || data.outputs.length > 0) && (
        <div className="block-ports">
          <div className="port-col">{data.inputs.map((h) => port(h, 'in'))}</div>
          <div className="port-col out">{data.outputs.map((h) => port(h, 'out'))}</div>
        </div>
      )}
    </div>
  );
});
