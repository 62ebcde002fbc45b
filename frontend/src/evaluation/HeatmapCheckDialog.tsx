import { useEffect, useRef, useState } from 'react';
import type { ApiClient } from '../client/client';
import { useEscape } from '../client/escape';
import { pick_folder } from '../client/pick';
import { useWindowServices } from '../client/useWindowServices';
import { DownloadedButtons, useDownloadedDatasets } from '../datasets/DownloadedDatasets';
import {
  example_caption,
  example_sections,
  heat_tone,
  heatmap_note,
  heatmap_progress_text,
  last_two_parts,
  metric_text,
  product_label,
  product_list,
  shows_all_row,
  type HeatExample,
  type HeatMetrics,
  type HeatmapReport,
  type HeatProgress,
} from './heatmap';

export interface HeatmapCheckDialogProps {
  client: ApiClient;
  folder: string;
  model: string;
  products: string;
  projectPath: string | null;
  close: () => void;
  /** Whether this dialog answers Escape itself (a parent that owns Escape closes it otherwise). */
  ownEscape?: boolean;
}

function MetricCells({ m }: { m: HeatMetrics | null }) {
  if (!m) return <td colSpan={4}>no masks to compare with</td>;
  const cell = (v: number | null) => <td className={typeof v === 'number' ? `status-${heat_tone(v)}` : undefined}>{metric_text(v)}</td>;
  return (
    <>
      {cell(m.pixel_auroc)}
      {cell(m.pro)}
      <td>{m.regions}</td>
      <td>{m.pictures}</td>
    </>
  );
}

function Example({ client, e }: { client: ApiClient; e: HeatExample }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    client.picture_thumbnail(e.overlay, 384).then(
      (u) => alive && typeof u === 'string' && setUrl(u),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [client, e.overlay]);
  return (
    <figure className="heat-example">
      <div className="heat-thumb">{url && <img src={url} alt={last_two_parts(e.picture)} />}</div>
      <figcaption>
        <span className="mono">{last_two_parts(e.picture)}</span>
        <span className="muted">{example_caption(e)}</span>
      </figcaption>
    </figure>
  );
}

/** Runs an anomaly model over a dataset with defect masks and shows how well the heat covers them. */
export function HeatmapCheckDialog(p: HeatmapCheckDialogProps) {
  const { client } = p;
  const [folder, setFolder] = useState(p.folder);
  const [model, setModel] = useState(p.model);
  const [products, setProducts] = useState(p.products);
  const downloads = useDownloadedDatasets(client);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<HeatProgress | null>(null);
  const [result, setResult] = useState<HeatmapReport | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const windowed = useWindowServices(client);
  const closeRef = useRef(p.close);
  closeRef.current = p.close;

  useEscape(() => {
    if (!running) closeRef.current();
  }, p.ownEscape === true);

  const choose = async (value: string, title: string, set: (v: string) => void) => {
    const path = await pick_folder(client, title, value, p.projectPath).catch(() => null);
    if (path) set(path);
  };

  const check = async () => {
    setError(null);
    setResult(null);
    setProgress(null);
    setRunning(true);
    try {
      const reply = (await client.heatmap_check(
        { folder: folder.trim(), model: model.trim(), products: product_list(products), projectPath: p.projectPath },
        (x) => setProgress(x as HeatProgress),
      )) as HeatmapReport;
      setResult(reply);
      setSelected(reply.products[0]?.name ?? null);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setRunning(false);
    }
  };

  const bar = heatmap_progress_text(progress);
  const blank = folder.trim() === '' || model.trim() === '';
  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && !running && p.close()}>
      <div className="dialog heat-dialog" role="dialog" aria-modal="true" aria-label="Heatmaps against masks">
        <h2>Heatmaps against masks</h2>
        <div className="heat-fields">
          <label className="train-field">
            Dataset
            <input aria-label="Dataset" value={folder} placeholder="Folder of a dataset with masks" disabled={running} spellCheck={false} onChange={(e) => setFolder(e.target.value)} />
            {windowed && (
              <button type="button" className="ghost" disabled={running} onClick={() => void choose(folder, 'A dataset with defect masks (VisA, MVTec…)', setFolder)}>
                Choose…
              </button>
            )}
          </label>
          {folder.trim() === '' && <DownloadedButtons downloads={downloads} disabled={running} onPick={setFolder} />}
          <label className="train-field">
            Model
            <input aria-label="Model" value={model} placeholder="models/… (an anomaly model or product set)" disabled={running} spellCheck={false} onChange={(e) => setModel(e.target.value)} />
            {windowed && (
              <button type="button" className="ghost" disabled={running} onClick={() => void choose(model, 'An anomaly model or product set', setModel)}>
                Choose…
              </button>
            )}
          </label>
          <label className="train-field">
            Products
            <input aria-label="Products" value={products} placeholder="All the model knows (or: candle, cashew)" disabled={running} spellCheck={false} onChange={(e) => setProducts(e.target.value)} />
          </label>
        </div>
        {running && (
          <div className="train-progress">
            {bar.fraction === null ? <progress /> : <progress value={bar.fraction} max={1} />}
            <div className="muted">{bar.text}</div>
          </div>
        )}
        {error && <p className="error-text">{error}</p>}
        {result && (
          <>
            <table className="eval-table heat-table">
              <thead>
                <tr>
                  <th>Product</th>
                  <th title="The chance a defect pixel is hotter than a good one">Pixel AUROC</th>
                  <th title="Of each drawn defect, the share the heat covers, averaged over defects (small ones count as much as big ones), up to 30% false alarms">PRO</th>
                  <th>Defects</th>
                  <th>Pictures</th>
                </tr>
              </thead>
              <tbody>
                {result.products.map((x) => {
                  const label = product_label(x);
                  return (
                    <tr
                      key={x.name}
                      className={x.name === selected ? 'selected' : undefined}
                      title="Show its examples"
                      onClick={() => setSelected(x.name)}
                    >
                      <td>
                        <b>{label.name}</b>
                        {label.suffix}
                      </td>
                      <MetricCells m={x.metrics} />
                    </tr>
                  );
                })}
                {shows_all_row(result) && (
                  <tr>
                    <td>All</td>
                    <MetricCells m={result.all} />
                  </tr>
                )}
              </tbody>
            </table>
            <p className="muted">{heatmap_note(result)}</p>
            {example_sections(result, selected).map((s) => (
              <section key={s.kind} className="heat-section">
                <h3>{s.heading}</h3>
                <p className="muted">{s.text}</p>
                <div className="heat-examples">
                  {s.examples.map((e, i) => (
                    <Example key={`${e.overlay}-${i}`} client={client} e={e} />
                  ))}
                </div>
              </section>
            ))}
          </>
        )}
        <div className="dialog-actions">
          {running ? (
            <button type="button" className="ghost" onClick={() => void client.stop_training().catch(() => {})}>
              Stop
            </button>
          ) : (
            <>
              <span className="muted">Heat: yellow to red from the border up · cyan: the defect as drawn</span>
              <span className="spacer" />
              <button type="button" className="ghost" onClick={p.close}>
                Close
              </button>
              <button type="button" disabled={blank} onClick={() => void check()}>
                {result ? 'Check again' : 'Check'}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
