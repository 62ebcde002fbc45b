import { NodeResizer, type NodeProps } from '@xyflow/react';
import { memo } from 'react';
import { useNoteGroup } from './context';
import type { NoteItem } from './groups';

/** A sticky note: its text area while selected, its text otherwise. */
export const NoteNode = memo(function NoteNode({ id, data, selected }: NodeProps<NoteItem>) {
  const actions = useNoteGroup();
  return (
    <div className={`note note-${data.color}`}>
      <NodeResizer
        isVisible={selected}
        minWidth={120}
        minHeight={60}
        lineClassName="block-resize-line"
        handleClassName="block-resize-handle"
      />
      {selected ? (
        <textarea
          className="note-edit nodrag nowheel"
          placeholder="Write a note…"
          aria-label="Note text"
          value={data.text}
          autoFocus={data.text === ''}
          onChange={(e) => actions.updateNote(id, { text: e.target.value })}
          onKeyDown={(e) => e.stopPropagation()}
        />
      ) : data.text === '' ? (
        <div className="note-text muted">Empty note: select it to write</div>
      ) : (
        <div className="note-text">{data.text}</div>
      )}
    </div>
  );
});
