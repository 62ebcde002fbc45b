import { useEffect, useRef, useState } from 'react';
import type { ApiClient } from '../client/client';
import { pick_folder } from '../client/pick';
import { TYPING_PAUSE_MS } from '../client/typing';
import { useWindowServices } from '../client/useWindowServices';
import { DownloadedButtons, useDownloadedDatasets } from '../datasets/DownloadedDatasets';
import {
  dataset_problem,
  folder_problem,
  folder_progress_text,
  anomaly_progress_text,
  few_pictures_warning,
  first_path_part,
  folder_result_cells,
  folder_summary_text,
  good_training_pictures,
  last_name,
  propose_per_product,
  trainable_products,
  type DatasetSummary,
  type ScannedFolder,
  type TrainProgress,
} from './anomaly';
import { ProductSetCombiner } from './ProductSetCombiner';
import { HeatmapCheckDialog } from '../evaluation/HeatmapCheckDialog';

export interface FolderTrainDialogProps {
  client: ApiClient;
  projectPath: string | null;
  use: (model: string) => void;
  close: () => void;
}

interface FolderReply {
  set: boolean;
  products: { name: string; images: number; held_out_scores: number[]; unreadable: number }[];
  dir: string;
  model_param: string;
}

const grouped = (n: number) => n.toLocaleString('en-US');

/** Trains an anomaly model, or one per product, from a folder of good pictures or a recognised dataset. */
export function FolderTrainDialog(p: FolderTrainDialogProps) {
  const { client } = p;
  const [folder, setFolder] = useState('');
  const [looked, setLooked] = useState<string | null>(null);
  const [looking, setLooking] = useState(false);
  const [scan, setScan] = useState<ScannedFolder[] | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [perProduct, setPerProduct] = useState(false);
  const [summary, setSummary] = useState<DatasetSummary | null>(null);
  const [view, setView] = useState<'dataset' | 'folder'>('folder');
  const [products, setProducts] = useState<Set<string>>(new Set());
  const [goodNames, setGoodNames] = useState('');
  const [badNames, setBadNames] = useState('');
  const [out, setOut] = useState('');
  const downloads = useDownloadedDatasets(client);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<TrainProgress | null>(null);
  const [result, setResult] = useState<{ reply: FolderReply; view: 'dataset' | 'folder'; folder: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [heatFor, setHeatFor] = useState<{ folder: string; model: string } | null>(null);
  const asked = useRef(0);
  const windowed = useWindowServices(client);

  const applySummary = (s: DatasetSummary, name: string) => {
    const usable = trainable_products(s);
    setSummary(s);
    if (usable.length > 0) {
      setView('dataset');
      setProducts(new Set(usable.map((x) => x.name)));
      setOut(`models/${name}-${usable.length > 1 ? 'products' : 'anomaly'}`);
    } else setView('folder');
  };

  const look = async (raw: string, good = goodNames, bad = badNames) => {
    const target = raw.trim();
    if (target === '') return;
    const mine = ++asked.current;
    setLooked(target);
    setLooking(true);
    setScanError(null);
    const name = last_name(target) ?? 'dataset';
    const [sc, su] = await Promise.allSettled([
      client.anomaly_scan_folder(target, p.projectPath),
      client.dataset_summary({ folder: target, goodNames: good, badNames: bad, projectPath: p.projectPath }),
    ]);
    if (mine !== asked.current) return;
    setLooking(false);
    if (sc.status === 'fulfilled') {
      const list = (sc.value as ScannedFolder[]) ?? [];
      setScan(list);
      const start = list.filter((f) => !f.looks_bad);
      setTicked(new Set(start.map((f) => f.path)));
      const proposal = propose_per_product(start);
      setPerProduct(proposal);
      setOut((o) => (o.trim() === '' ? `models/${name}-${proposal ? 'products' : 'anomaly'}` : o));
    } else {
      setScan([]);
      setScanError((sc.reason as Error).message);
    }
    if (su.status === 'fulfilled' && su.value) applySummary(su.value as DatasetSummary, name);
    else {
      setSummary(null);
      setView('folder');
    }
  };

  const resummarise = async () => {
    const target = folder.trim();
    try {
      const s = (await client.dataset_summary({ folder: target, goodNames, badNames, projectPath: p.projectPath })) as DatasetSummary;
      applySummary(s, last_name(target) ?? 'dataset');
    } catch (e) {
      setScanError((e as Error).message);
    }
  };

  const choose = async () => {
    const path = await pick_folder(client, 'The folder with the good pictures', folder, p.projectPath).catch(() => null);
    if (path) {
      setFolder(path);
      void look(path);
    }
  };

  // A typed folder is looked at once the typing pauses, not only on Enter.
  useEffect(() => {
    if (folder.trim() === '' || folder.trim() === looked) return;
    const timer = window.setTimeout(() => void look(folder), TYPING_PAUSE_MS);
    return () => window.clearTimeout(timer);
    // look changes every render; the typed text decides
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [folder, looked]);

  const tickedFolders = (scan ?? []).filter((f) => ticked.has(f.path));
  const split = summary?.split_from != null;
  const usable = summary ? trainable_products(summary) : [];
  const problem =
    view === 'dataset' && summary ? dataset_problem(summary, [...products], out) : folder_problem(tickedFolders, perProduct, out);
  const hasPictures = view === 'dataset' ? usable.length > 0 : (scan ?? []).length > 0;

  const train = async () => {
    setError(null);
    setResult(null);
    setProgress(null);
    setRunning(true);
    const mode = view;
    try {
      const onProgress = (x: unknown) => setProgress(x as TrainProgress);
      const reply =
        mode === 'dataset'
          ? await client.train_anomaly_dataset(
              { folder: folder.trim(), goodNames, badNames, products: [...products], out: out.trim(), projectPath: p.projectPath },
              onProgress,
            )
          : await client.train_anomaly_folder(
              { folder: folder.trim(), folders: tickedFolders.map((f) => f.path), perProduct, out: out.trim(), projectPath: p.projectPath },
              onProgress,
            );
      setResult({ reply: reply as FolderReply, view: mode, folder: folder.trim() });
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setRunning(false);
    }
  };

  const toggle = (set: Set<string>, key: string, on: boolean) => {
    const next = new Set(set);
    if (on) next.add(key);
    else next.delete(key);
    return next;
  };
  const bar = anomaly_progress_text(progress);
  const productLabel = summary && summary.label !== 'folders' ? summary.label : null;
  const badFolders = tickedFolders.filter((f) => f.looks_bad).length;
  const few = result ? few_pictures_warning(result.reply.products.map((x) => x.images)) : null;

  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && !running && p.close()}>
      <div className="dialog folder-train-dialog" role="dialog" aria-modal="true" aria-label="Train from a folder of good pictures">
        <h2>Train from a folder of good pictures</h2>
        <p>
          Anomaly Detection learns what good parts look like and flags anything different. Point it at pictures of <b>good</b> parts only. A folder with a
          subfolder per product trains a <b>product set</b>: one block then recognises each product and checks it against that product’s own model.
        </p>
        <div className="folder-train-pick">
          <input
            aria-label="Folder with the pictures"
            placeholder="Folder with the pictures"
            value={folder}
            disabled={running}
            onChange={(e) => {
              setFolder(e.target.value);
              setLooked(null);
            }}
            onBlur={() => folder.trim() !== looked && void look(folder)}
            onKeyDown={(e) => e.key === 'Enter' && folder.trim() !== looked && void look(folder)}
          />
          {windowed && (
            <button type="button" className="ghost" disabled={running} onClick={() => void choose()}>
              Choose…
            </button>
          )}
        </div>
        {looked === null && scan === null && (
          <DownloadedButtons
            downloads={downloads}
            onPick={(path) => {
              setFolder(path);
              void look(path);
            }}
          />
        )}
        {looking && <p className="muted">Looking for pictures…</p>}
        {scanError && <p className="error-text">{scanError}</p>}
        {!looking && scan !== null && scan.length === 0 && !scanError && view === 'folder' && (
          <p className="muted">No pictures in this folder or the folders below it.</p>
        )}
        {!looking && view === 'dataset' && summary && (
          <div className="dataset-detected">
            <p>
              Looks like <b>{productLabel ?? 'a labelled dataset'}</b>
              {' · '}
              {summary.products.length > 1 ? `${summary.products.length} products` : 'one product'}
              {' · '}
              {grouped(summary.pictures)} pictures{' · '}
              {split ? (
                <>
                  split from <span className="mono">{summary.split_from}</span>
                </>
              ) : (
                'no train/test split'
              )}
            </p>
            <p className="muted">
              {split
                ? 'Trains on the good pictures of the training split only, so the test pictures stay unseen for an honest check.'
                : 'No split in the dataset: training holds back every fifth good picture to set the threshold.'}
            </p>
            <table className="folder-train-list">
              <thead>
                <tr>
                  <th>
                    <input
                      type="checkbox"
                      aria-label="All products"
                      disabled={running}
                      checked={usable.every((x) => products.has(x.name))}
                      onChange={(e) => setProducts(e.target.checked ? new Set(usable.map((x) => x.name)) : new Set())}
                    />
                  </th>
                  <th>Product</th>
                  <th>Trains on</th>
                  <th>{split ? 'Test: good / bad' : 'Bad'}</th>
                </tr>
              </thead>
              <tbody>
                {summary.products.map((x) => {
                  const good = good_training_pictures(x, split);
                  return (
                    <tr key={x.name}>
                      <td>
                        <input
                          type="checkbox"
                          aria-label={x.name === '' ? 'the dataset' : x.name}
                          disabled={running || good === 0}
                          checked={products.has(x.name)}
                          onChange={(e) => setProducts(toggle(products, x.name, e.target.checked))}
                        />
                      </td>
                      <td>{x.name === '' ? '(one product)' : x.name}</td>
                      <td>{good} good</td>
                      <td>{split ? `${x.test_good} / ${x.test_bad}` : x.bad + x.train_bad + x.test_bad}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
            {summary.kind === 'folders' && (
              <details>
                <summary>Folder names that mean good and bad</summary>
                <div className="rules-fields">
                  <label>
                    Good <input value={goodNames} placeholder="good, normal, ok, pass" disabled={running} onChange={(e) => setGoodNames(e.target.value)} />
                  </label>
                  <label>
                    Bad <input value={badNames} placeholder="bad, anomaly, defect*, ng…" disabled={running} onChange={(e) => setBadNames(e.target.value)} />
                  </label>
                  <button type="button" className="ghost small" disabled={running} onClick={() => void resummarise()}>
                    Apply
                  </button>
                </div>
              </details>
            )}
            <p className="folder-train-summary">{products.size > 1 ? `A product set of ${products.size} products` : 'One model'}</p>
            <button type="button" className="link-button" disabled={running} onClick={() => setView('folder')}>
              Choose folders by hand instead
            </button>
          </div>
        )}
        {!looking && view === 'folder' && scan !== null && scan.length > 0 && (
          <div>
            {usable.length > 0 && (
              <button type="button" className="link-button" disabled={running} onClick={() => setView('dataset')}>
                ← Use the recognised {productLabel ?? 'dataset'} layout
              </button>
            )}
            <p>Tick the folders of good parts. Folders named like defects or masks start unticked.</p>
            <table className="folder-train-list">
              <tbody>
                {scan.map((f) => {
                  const first = first_path_part(f.path);
                  return (
                    <tr key={f.path} className={f.looks_bad ? 'looks-bad' : undefined}>
                      <td>
                        <input
                          type="checkbox"
                          aria-label={f.path === '' ? '(this folder)' : f.path}
                          disabled={running}
                          checked={ticked.has(f.path)}
                          onChange={(e) => setTicked(toggle(ticked, f.path, e.target.checked))}
                        />
                      </td>
                      <td className="mono">
                        {f.path === '' ? (
                          '(this folder)'
                        ) : perProduct && first !== null ? (
                          <>
                            <b>{first}</b>
                            {f.path.slice(first.length)}
                          </>
                        ) : (
                          f.path
                        )}
                      </td>
                      <td>{f.pictures}</td>
                      <td>{f.looks_bad ? 'defects?' : ''}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
            <label className="folder-train-mode">
              <input type="checkbox" checked={perProduct} disabled={running} onChange={(e) => setPerProduct(e.target.checked)} />
              One model per product <span className="muted">(each first-level folder is a product)</span>
            </label>
            <p className="folder-train-summary">
              {folder_summary_text(tickedFolders, perProduct)}
              {badFolders > 0 && (
                <span className="error-text">{` · ${badFolders} ticked folder(s) look like defects: everything trained on counts as good`}</span>
              )}
            </p>
            <p className="muted">Large folders are sampled evenly (up to 400 pictures per model); every fifth is held back to set the threshold.</p>
          </div>
        )}
        {!looking && hasPictures && (
          <>
            <label className="train-field">
              Save in
              <input value={out} disabled={running} spellCheck={false} onChange={(e) => setOut(e.target.value)} />
            </label>
            {view === 'folder' && <div className="train-hint muted">Relative to the project folder. Training again into the same folder replaces it.</div>}
          </>
        )}
        {running && (
          <div className="train-progress">
            {bar.fraction === null ? <progress /> : <progress value={bar.fraction} max={1} />}
            <div className="muted">{folder_progress_text(progress)}</div>
          </div>
        )}
        {error && <p className="error-text">{error}</p>}
        {result && (
          <div className="train-result folder-train-report">
            <p>
              <b>Done.</b> {result.reply.set ? `A product set of ${result.reply.products.length} products.` : 'One model.'}
            </p>
            <table>
              <tbody>
                {result.reply.products.map((x, i) => (
                  <tr key={i}>
                    {result.reply.set && <td>{x.name}</td>}
                    {folder_result_cells(x).map((text, k) => (
                      <td key={k}>{text}</td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
            {few && <p className="muted">{few}</p>}
            <div className="muted mono">{result.reply.dir}</div>
            {result.view === 'dataset' && (
              <p>
                The dataset has defect pictures:{' '}
                <button type="button" className="link-button" onClick={() => setHeatFor({ folder: result.folder, model: result.reply.model_param })}>
                  ◐ Check the heatmaps against its masks
                </button>{' '}
                to see whether the model looks in the right places.
              </p>
            )}
          </div>
        )}
        <details className="folder-train-combine">
          <summary>Or combine models you already trained into a product set</summary>
          <ProductSetCombiner client={client} projectPath={p.projectPath} disabled={running} use={p.use} />
        </details>
        <div className="dialog-actions">
          {problem && hasPictures && <span className="folder-train-problem error-text">{problem}</span>}
          {running && (
            <button type="button" className="ghost" onClick={() => void client.stop_training().catch(() => {})}>
              Stop
            </button>
          )}
          {hasPictures && (
            <button type="button" disabled={running || problem !== null} title={problem ?? undefined} onClick={() => void train()}>
              {result ? 'Train again' : 'Train'}
            </button>
          )}
          {result && (
            <button type="button" onClick={() => p.use(result.reply.model_param)}>
              Use in this block
            </button>
          )}
          <button type="button" className="ghost" disabled={running} onClick={p.close}>
            Close
          </button>
        </div>
      </div>
      {heatFor && (
        <HeatmapCheckDialog
          client={client}
          folder={heatFor.folder}
          model={heatFor.model}
          products=""
          projectPath={p.projectPath}
          close={() => setHeatFor(null)}
          ownEscape
        />
      )}
    </div>
  );
}
