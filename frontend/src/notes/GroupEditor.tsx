import type { Registry } from '../client/types';
import type { BlockItem, GroupRecord } from '../document/document';

interface Props {
  group: GroupRecord;
  /** The group's members that exist, in the canvas's block order. */
  members: readonly BlockItem[];
  registry: Registry;
  /** Given only in the shell while nothing runs. */
  onRun?: () => void;
  onChange: (patch: Partial<Omit<GroupRecord, 'id'>>) => void;
  onUngroup: () => void;
  onSaveChain: () => void;
}

export function GroupEditor({ group, members, registry, onRun, onChange, onUngroup, onSaveChain }: Props) {
  return (
    <div>
      <h2>Group</h2>
      <label className="field">
        <span>Name</span>
        <input value={group.label} placeholder="Group" onChange={(e) => onChange({ label: e.target.value })} />
      </label>
      <div className="inspector-actions">
        <button type="button" className="ghost" onClick={() => onChange({ collapsed: !group.collapsed })}>
          {group.collapsed ? '▸ Expand' : '▾ Collapse into one box'}
        </button>
        <button type="button" className="ghost" title="Remove the frame; the blocks stay" onClick={onUngroup}>
          Ungroup
        </button>
      </div>
      <div className="inspector-actions">
        <button
          type="button"
          className="ghost"
          title="Save these blocks, their settings and wires as a chain you can add to any project from the palette (My chains)"
          onClick={onSaveChain}
        >
          ⭳ Save as a chain…
        </button>
        {onRun && (
          <button type="button" className="run" title="Run only these blocks and what feeds them" onClick={onRun}>
            ▶ Run up to here
          </button>
        )}
      </div>
      <p className="muted">{members.length} blocks:</p>
      <ul className="group-member-list">
        {members.map((b) => (
          <li key={b.id}>
            {registry[b.data.kind]?.title ?? b.data.kind} <span className="muted mono">{b.id}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
