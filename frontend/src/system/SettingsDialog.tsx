import { useEffect, useRef, useState } from 'react';
import { api, rejection_text } from '../client/client';
import { size_text } from '../client/display';
import { useEscape } from '../client/escape';

interface KaggleStatus {
  connected: boolean;
  description: string;
}

interface DownloadedDataset {
  dataset: string;
  folder: string;
  path: string;
  title: string | null;
  bytes: number;
  files: number;
  license: string | null;
}

function FolderSection() {
  const [folder, setFolder] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api()
      .zorq_folders()
      .then((f) => setFolder(f.data))
      .catch((e) => setError(rejection_text(e)));
  }, []);
  return (
    <section>
      <h3>ZORQ folder</h3>
      <p>
        Projects, trained models, downloaded datasets, logs and caches are all kept in one folder next to the app, so they are easy to find, back up or
        move together. Uninstalling or updating ZORQ leaves it in place.
      </p>
      {folder && <p className="data-folder-path mono">{folder}</p>}
      <button type="button" onClick={() => void api().show_data_folder().catch((e) => setError(rejection_text(e)))}>
        Open the ZORQ folder
      </button>
      {error && <p className="error-text">{error}</p>}
    </section>
  );
}

function KaggleSection() {
  const [status, setStatus] = useState<KaggleStatus | null>(null);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const file = useRef<HTMLInputElement>(null);
  useEffect(() => {
    api()
      .kaggle_status()
      .then((s) => setStatus(s as KaggleStatus | null))
      .catch((e) => setError(rejection_text(e)));
  }, []);
  const save = () => {
    setBusy(true);
    setError(null);
    api()
      .kaggle_save(text)
      .then((s) => {
        setStatus(s as KaggleStatus);
        setText('');
      })
      .catch((e) => setError(rejection_text(e)))
      .finally(() => setBusy(false));
  };
  const load = (f: File | undefined) => {
    if (!f) return;
    void f.text().then((t) => setText(t.trim()));
  };
  return (
    <section>
      <h3>Kaggle</h3>
      <p>
        The Kaggle Dataset block downloads datasets from Kaggle. Public datasets need no account. For private or shared datasets, and ones whose rules you
        accepted, create an API token (or a legacy kaggle.json) in the account settings of the Kaggle website and paste it here: it is verified with
        Kaggle and kept in this computer's credential store, not in projects.
      </p>
      {status?.connected ? (
        <p>
          Connected with {status.description}.{' '}
          <button
            type="button"
            className="ghost"
            onClick={() =>
              void api()
                .kaggle_remove()
                .then((s) => setStatus(s as KaggleStatus))
                .catch((e) => setError(rejection_text(e)))
            }
          >
            Remove
          </button>
        </p>
      ) : (
        <p>Not connected.</p>
      )}
      <div className="token-entry">
        <textarea
          aria-label="Kaggle API token"
          autoComplete="off"
          spellCheck={false}
          value={text}
          placeholder={status?.connected ? 'Paste a new token to replace it' : 'Paste an API token, or the contents of kaggle.json'}
          onChange={(e) => setText(e.target.value)}
        />
        <button type="button" disabled={busy || text.trim() === ''} onClick={save}>
          {busy ? 'Checking…' : 'Check and save'}
        </button>
      </div>
      <div className="settings-row">
        <button type="button" className="ghost" onClick={() => file.current?.click()}>
          Load kaggle.json…
        </button>
        <input ref={file} type="file" accept=".json,application/json" hidden onChange={(e) => load(e.target.files?.[0])} />
        <button type="button" className="ghost" onClick={() => void api().show_datasets_folder().catch((e) => setError(rejection_text(e)))}>
          Open the downloaded datasets folder
        </button>
      </div>
      {error && <p className="error-text">{error}</p>}
      <p className="muted">Check each dataset's licence (the block shows it): many Kaggle datasets allow research use only, not commercial use.</p>
    </section>
  );
}

function DatasetsSection() {
  const [list, setList] = useState<DownloadedDataset[] | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api()
      .downloaded_datasets()
      .then((l) => setList(l as DownloadedDataset[]))
      .catch((e) => setError(rejection_text(e)));
  }, []);
  const remove = (d: DownloadedDataset) => {
    setDeleting(true);
    setError(null);
    api()
      .delete_downloaded_dataset(d.dataset, d.folder)
      .then((l) => {
        setList(l as DownloadedDataset[]);
        setAsking(null);
      })
      .catch((e) => setError(rejection_text(e)))
      .finally(() => setDeleting(false));
  };
  return (
    <section>
      <h3>Downloaded datasets</h3>
      {list === null ? (
        !error && <p className="muted">Looking…</p>
      ) : list.length === 0 ? (
        <p className="muted">None yet.</p>
      ) : (
        list.map((d) => {
          const key = `${d.dataset}/${d.folder}`;
          return (
            <div key={key} className="settings-row">
              <div>
                <div>{d.title ?? d.dataset}</div>
                <div className="muted">
                  {d.dataset} · {d.folder}
                </div>
                <div className="muted">
                  {size_text(d.bytes)} · {d.files.toLocaleString()} files{d.license ? ` · ${d.license}` : ''}
                </div>
              </div>
              {asking === key ? (
                <>
                  <button type="button" disabled={deleting} onClick={() => remove(d)}>
                    {deleting ? 'Deleting…' : `Delete ${size_text(d.bytes)}`}
                  </button>
                  <button type="button" className="ghost" disabled={deleting} onClick={() => setAsking(null)}>
                    Keep
                  </button>
                </>
              ) : (
                <button type="button" className="ghost" disabled={deleting} onClick={() => setAsking(key)}>
                  Delete…
                </button>
              )}
            </div>
          );
        })
      )}
      {asking && <p className="muted">Deleting can't be undone; a block that uses the dataset downloads it again.</p>}
      {error && <p className="error-text">{error}</p>}
    </section>
  );
}

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  useEscape(onClose);
  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog settings-dialog" role="dialog" aria-label="Settings">
        <h2>Settings</h2>
        <FolderSection />
        <KaggleSection />
        <DatasetsSection />
        <div className="dialog-actions">
          <span className="spacer" />
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
