import { Handle, Position } from '@xyflow/react';
import type { Direction } from '../client/contexts';
import { port_value_summary } from '../client/display';
import type { PortSpec, PortValueValue } from '../client/types';

const IN_SIDE: Record<Direction, Position> = { LR: Position.Left, TB: Position.Top, BT: Position.Bottom };
const OUT_SIDE: Record<Direction, Position> = { LR: Position.Right, TB: Position.Bottom, BT: Position.Top };

interface Props {
  port: PortSpec;
  side: 'in' | 'out';
  direction: Direction;
  value?: PortValueValue;
  onValueClick?: () => void;
}

export function BlockPort({ port, side, direction, value, onValueClick }: Props) {
  const isIn = side === 'in';
  return (
    <div className={`port ${side}`}>
      <Handle
        id={port.name}
        type={isIn ? 'target' : 'source'}
        position={isIn ? IN_SIDE[direction] : OUT_SIDE[direction]}
        className="port-handle"
        data-port-type={port.type}
      />
      <span className="port-label">
        {!isIn && value !== undefined && (
          <button
            type="button"
            className="port-value-badge nodrag"
            title={`${port_value_summary(value)}\nClick for all of it`}
            onClick={onValueClick}
          >
            ◆
          </button>
        )}
        {port.name}
        {isIn && port.required && <span className="req">*</span>}
      </span>
    </div>
  );
}
