import type { PointerEvent, WheelEvent } from 'react';
import { data_entries, number_text, port_value_summary, value_text } from '../client/display';
import type { PortValueValue } from '../client/types';

const stop = (e: PointerEvent | WheelEvent) => e.stopPropagation();

/** The latest value of one output port, under its block. */
export function PortValuePopup({ port, value, onClose }: { port: string; value: PortValueValue; onClose: () => void }) {
  const v = value as Record<string, unknown>;
  let head: React.ReactNode;
  let body: React.ReactNode = null;
  if (value.type === 'event') {
    head = (
      <>
        event <b>{String(v.kind)}</b> · frame {String(v.frame)}
      </>
    );
    body = (
      <table>
        <tbody>
          {data_entries(v.data).map(([key, item]) => (
            <tr key={key}>
              <td>{key}</td>
              <td title={item !== null && typeof item === 'object' ? JSON.stringify(item) : undefined}>{value_text(item)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    );
  } else if (value.type === 'detections') {
    const count = Number(v.count);
    const items = (Array.isArray(v.items) ? v.items : []) as { label: string; score: number; box: number[] }[];
    head = (
      <>
        <b>{count}</b> detection{count === 1 ? '' : 's'} · frame {String(v.frame)}
      </>
    );
    body = (
      <>
        <table>
          <tbody>
            {items.map((item, i) => (
              <tr key={i}>
                <td>{item.label}</td>
                <td>
                  {number_text(item.score)} · {(item.box ?? []).join(', ')}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {count > items.length && <div className="muted">…and {count - items.length} more</div>}
      </>
    );
  } else if (value.type === 'model') {
    head = (
      <>
        model from <b>{String(v.recipe)}</b>
      </>
    );
    body = <div className="mono">{String(v.folder)}</div>;
  } else {
    head = port_value_summary(value);
  }
  return (
    <div className="port-value nodrag nowheel" onPointerDown={stop} onWheel={stop} onClick={(e) => e.stopPropagation()}>
      <div className="pv-title">
        <span className="mono">{port}</span> · last value
        <button type="button" className="pv-close" title="Close" onClick={onClose}>
          ×
        </button>
      </div>
      <div className="pv-head">{head}</div>
      {body}
    </div>
  );
}
