import { useEffect, useState } from 'react';
import type { ApiClient } from '../client/client';

/** A dataset version downloaded from the hub, as downloaded_datasets lists it. */
export interface Downloaded {
  path: string;
  title?: string;
  dataset?: string;
}

/** The downloaded dataset versions; empty until (or unless) the back end answers. */
export function useDownloadedDatasets(client: ApiClient): Downloaded[] {
  const [downloads, setDownloads] = useState<Downloaded[]>([]);
  useEffect(() => {
    client.downloaded_datasets().then(
      (r) => Array.isArray(r) && setDownloads(r as Downloaded[]),
      () => {},
    );
  }, [client]);
  return downloads;
}

/** "Downloaded:" and one button per downloaded version, which picks its folder. */
export function DownloadedButtons(p: { downloads: Downloaded[]; disabled?: boolean; onPick: (path: string) => void }) {
  if (p.downloads.length === 0) return null;
  return (
    <div className="folder-train-downloads">
      Downloaded:
      {p.downloads.map((d) => (
        <button key={d.path} type="button" className="ghost small" disabled={p.disabled} onClick={() => p.onPick(d.path)}>
          {d.title ?? d.dataset ?? d.path}
        </button>
      ))}
    </div>
  );
}
