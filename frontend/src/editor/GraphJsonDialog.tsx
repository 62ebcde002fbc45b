import { useState } from 'react';
import { useEscape } from '../client/escape';
import type { ProjectDocument } from '../document/document';

interface Props {
  doc: ProjectDocument;
  onClose: () => void;
  /** Loads a parsed document into the editor; throws when it is not a graph. */
  onLoad: (value: unknown) => void;
}

export function GraphJsonDialog({ doc, onClose, onLoad }: Props) {
  const [text, setText] = useState(() => JSON.stringify(doc, null, 2));
  const [error, setError] = useState<string | null>(null);

  useEscape(onClose);

  const load = () => {
    try {
      onLoad(JSON.parse(text));
      onClose();
    } catch (e) {
      setError(String(e));
    }
  };

  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="graph-json-title">
        <h2 id="graph-json-title">Graph JSON</h2>
        <textarea spellCheck={false} value={text} onChange={(e) => setText(e.target.value)} aria-label="Graph JSON" />
        {error !== null && <div className="error-text">{error}</div>}
        <div className="dialog-actions">
          <button type="button" onClick={load}>
            Load
          </button>
          <button type="button" className="ghost" onClick={() => navigator.clipboard?.writeText(text).catch(() => {})}>
            Copy
          </button>
          <button type="button" className="ghost" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
