import { useEffect, useState } from 'react';
import { api, rejection_text } from '../client/client';

/** One entry of the `downloaded_datasets` reply. */
export interface DownloadedDataset {
  dataset: string;
  folder: string;
  path: string;
  title: string | null;
  bytes: number;
  files: number;
  license: string | null;
}

/** Sizes as the downloads are told: one decimal GB, whole MB, KB rounded up below 1 MB. */
export function dataset_size_text(bytes: number): string {
  if (bytes >= 2 ** 30) return `${(bytes / 2 ** 30).toFixed(1)} GB`;
  if (bytes >= 2 ** 20) return `${Math.round(bytes / 2 ** 20)} MB`;
  return `${Math.ceil(bytes / 1024)} KB`;
}

/** The block's version for a folder: the number of "v{n}", else 0 (the current one). */
export function folder_version(folder: string): number {
  return /^v[0-9]+$/.test(folder) ? Number(folder.slice(1)) : 0;
}

/** Every word of the search occurs in the title and name. */
export function matches_search(d: DownloadedDataset, search: string): boolean {
  const words = search.toLowerCase().split(/\s+/).filter(Boolean);
  const hay = `${d.title ?? ''} ${d.dataset}`.toLowerCase();
  return words.every((w) => hay.includes(w));
}

/** The downloaded datasets, searchable; a click points the block at one, pinned to its version. */
export function KagglePicker({ value, pick }: { value: string; pick: (dataset: string, version: number) => void }) {
  const [list, setList] = useState<DownloadedDataset[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  useEffect(() => {
    api()
      .downloaded_datasets()
      .then((l) => setList(l as DownloadedDataset[]))
      .catch((e) => setError(rejection_text(e)));
  }, []);
  const current = value.trim().toLowerCase();
  const shown = list?.filter((d) => matches_search(d, search)) ?? [];
  return (
    <div className="kaggle-picker">
      {list === null ? (
        !error && <p className="muted">Looking…</p>
      ) : list.length === 0 ? (
        <p className="muted kaggle-none">None yet. Type a Kaggle dataset below; it is downloaded on the first run and then listed here.</p>
      ) : (
        <>
          <input
            type="search"
            placeholder={`Search ${list.length} downloaded…`}
            aria-label="Search downloaded datasets"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {shown.length === 0 ? (
            <p className="muted kaggle-none">Nothing downloaded matches "{search}".</p>
          ) : (
            <div className="kaggle-list" role="listbox" aria-label="Downloaded datasets">
              {shown.map((d) => (
                <div
                  key={`${d.dataset}/${d.folder}`}
                  role="option"
                  aria-selected={d.dataset.toLowerCase() === current}
                  className={d.dataset.toLowerCase() === current ? 'selected' : undefined}
                  title={`Use ${d.dataset} (${d.folder}) in this block`}
                  tabIndex={0}
                  onClick={() => pick(d.dataset, folder_version(d.folder))}
                  onKeyDown={(e) => e.key === 'Enter' && pick(d.dataset, folder_version(d.folder))}
                >
                  <b>{d.title ?? d.dataset}</b>
                  <div className="muted mono">
                    {d.dataset} · {d.folder}
                  </div>
                  <div className="muted">
                    {d.files.toLocaleString()} files · {dataset_size_text(d.bytes)}
                    {d.license ? ` · ${d.license}` : ''}
                  </div>
                </div>
              ))}
            </div>
          )}
        </>
      )}
      {error && <p className="error-text">{error}</p>}
      <div className="kaggle-picker-actions">
        <button
          type="button"
          className="ghost"
          onClick={() => {
            setError(null);
            api()
              .show_datasets_folder()
              .catch((e) => setError(rejection_text(e)));
          }}
        >
          Open the downloads folder
        </button>
      </div>
    </div>
  );
}
