import { useState } from 'react';
import type { ApiClient } from '../client/client';
import { pick_folder } from '../client/pick';
import { useWindowServices } from '../client/useWindowServices';
import { combiner_name } from './anomaly';

/** Joins anomaly models trained earlier into one product set. */
export function ProductSetCombiner(p: { client: ApiClient; projectPath: string | null; disabled: boolean; use: (model: string) => void }) {
  const [rows, setRows] = useState<[string, string][]>([
    ['', ''],
    ['', ''],
  ]);
  const [setFolder, setSetFolder] = useState('models/my-products');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const windowed = useWindowServices(p.client);
  const complete = rows.filter(([n, f]) => n.trim() !== '' && f.trim() !== '');
  const off = p.disabled || busy;

  const edit = (i: number, row: [string, string]) => setRows(rows.map((r, k) => (k === i ? row : r)));
  const pick = async (i: number) => {
    const path = await pick_folder(p.client, 'A trained anomaly model folder', rows[i][1] || setFolder, p.projectPath, true, 'models').catch(() => null);
    if (path) edit(i, [rows[i][0].trim() === '' ? combiner_name(path) : rows[i][0], path]);
  };
  const combine = async () => {
    setBusy(true);
    setError(null);
    try {
      p.use((await p.client.anomaly_combine(setFolder, complete, p.projectPath)) as string);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="combine-rows">
      {rows.map(([name, folder], i) => (
        <div key={i} className="combine-row">
          <input aria-label="Product name" placeholder="Product name" value={name} disabled={off} onChange={(e) => edit(i, [e.target.value, folder])} />
          <input aria-label="Model folder" placeholder="Model folder" value={folder} disabled={off} onChange={(e) => edit(i, [name, e.target.value])} />
          {windowed && (
            <button type="button" className="ghost small" disabled={off} onClick={() => void pick(i)}>
              …
            </button>
          )}
        </div>
      ))}
      <button type="button" className="ghost small" disabled={off} onClick={() => setRows([...rows, ['', '']])}>
        + Add product
      </button>
      <label className="train-field">
        Save the set in
        <input value={setFolder} disabled={off} onChange={(e) => setSetFolder(e.target.value)} />
      </label>
      <button type="button" disabled={off || complete.length < 2 || setFolder.trim() === ''} onClick={() => void combine()}>
        {busy ? 'Combining…' : 'Combine and use in this block'}
      </button>
      {error && <p className="error-text">{error}</p>}
    </div>
  );
}
