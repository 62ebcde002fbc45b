import { file_name } from '../client/display';
import type { AutosaveRecord } from './storage';

export function AutosaveBanner({ record, onRestore, onDiscard }: { record: AutosaveRecord; onRestore: () => void; onDiscard: () => void }) {
  return (
    <div className="recovery" role="alert">
      <span>
        Unsaved work{record.path ? ` on ${file_name(record.path)}` : ''} from {new Date(record.at).toLocaleString()} was found.
      </span>
      <button type="button" onClick={onRestore}>
        Restore
      </button>
      <button type="button" className="ghost" onClick={onDiscard}>
        Discard
      </button>
    </div>
  );
}
