import { file_name } from '../client/display';
import type { AutosaveOffer } from './autosave';

export function AutosaveBanner({ offer, onRestore, onDiscard }: { offer: AutosaveOffer; onRestore: () => void; onDiscard: () => void }) {
  const { record, live } = offer;
  const what = `Unsaved work${record.path ? ` on ${file_name(record.path)}` : ''} from ${new Date(record.at).toLocaleString()}`;
  // Work that is open in another tab belongs to that tab: it can be copied here, never thrown away.
  return live ? (
    <div className="recovery" role="alert">
      <span>{what} is open in another tab; changes there go on being kept there.</span>
      <button type="button" onClick={onRestore}>
        Open a copy here
      </button>
      <button type="button" className="ghost" onClick={onDiscard}>
        Leave it there
      </button>
    </div>
  ) : (
    <div className="recovery" role="alert">
      <span>{what} was found.</span>
      <button type="button" onClick={onRestore}>
        Restore
      </button>
      <button type="button" className="ghost" onClick={onDiscard}>
        Discard
      </button>
    </div>
  );
}
