import type { NoteRecord } from '../document/document';
import { NOTE_COLORS } from './groups';

interface Props {
  note: NoteRecord;
  onChange: (patch: Partial<Omit<NoteRecord, 'id'>>) => void;
  onDelete: () => void;
}

export function NoteEditor({ note, onChange, onDelete }: Props) {
  const current = note.color ?? 'yellow';
  return (
    <div>
      <h2>Note</h2>
      <label className="field">
        <span>Text</span>
        <textarea rows={6} value={note.text} onChange={(e) => onChange({ text: e.target.value })} />
      </label>
      <div className="field">
        <span>Colour</span>
        <div className="note-colours">
          {NOTE_COLORS.map((color) => (
            <button
              key={color}
              type="button"
              className={`note-swatch note-${color}${color === current ? ' on' : ''}`}
              title={color}
              aria-label={color}
              aria-pressed={color === current}
              onClick={() => onChange({ color })}
            />
          ))}
        </div>
      </div>
      <div className="inspector-actions">
        <button type="button" className="danger" onClick={onDelete}>
          Delete note
        </button>
      </div>
      <p className="muted">Notes are saved with the project and shown in exported pictures; they don&apos;t change what the graph does.</p>
    </div>
  );
}
