import { useEffect, useRef, useState } from 'react';
import type { ApiClient } from '../client/client';
import { pick_folder } from '../client/pick';
import { TYPING_PAUSE_MS } from '../client/typing';
import { useWindowServices } from '../client/useWindowServices';
import { DownloadedButtons, useDownloadedDatasets } from '../datasets/DownloadedDatasets';
import { last_name, type DatasetSummary } from './anomaly';
import {
  CnnNetworks,
  classifier_classes,
  classifier_problem,
  classifier_result_line,
  cnn_event,
  cnn_start,
  minutes_text,
  quick_progress_text,
  switch_output,
  validation_advice,
  type CnnState,
  type Validation,
} from './classifier';
import { TrainingCurvesChart } from './TrainingCurvesChart';
import { count_text } from '../client/display';

export interface ClassifierTrainDialogProps {
  client: ApiClient;
  projectPath: string | null;
  use: (model: string) => void;
  close: () => void;
  /** Opens the picture map of the folder for the ticked classes. */
  openMap?: (folder: string, classes: string[]) => void;
}

interface Result {
  dir: string;
  model_param: string;
  classes: string[];
  pictures: number | null;
  unreadable: number;
  method: string;
  validation: Validation | null;
  cnn: boolean;
}

const SIZES = [160, 224, 288, 384, 448];
const FLIPS: [string, string][] = [
  ['horizontal', 'left–right'],
  ['horizontal and vertical', 'left–right and up–down'],
  ['none', 'none'],
];

/** Trains an image classifier from a folder with a subfolder per class. */
export function ClassifierTrainDialog(p: ClassifierTrainDialogProps) {
  const { client } = p;
  const [folder, setFolder] = useState('');
  const [looking, setLooking] = useState(false);
  const [summary, setSummary] = useState<DatasetSummary | null>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [cnn, setCnn] = useState(false);
  const [network, setNetwork] = useState(CnnNetworks[0][0]);
  const [epochs, setEpochs] = useState(12);
  const [size, setSize] = useState(224);
  const [flips, setFlips] = useState('horizontal');
  const [out, setOut] = useState('');
  const downloads = useDownloadedDatasets(client);
  const [running, setRunning] = useState(false);
  const [quick, setQuick] = useState<{ stage?: string; done?: number; total?: number } | null>(null);
  const [cnnState, setCnnState] = useState<CnnState | null>(null);
  const [result, setResult] = useState<Result | null>(null);
  const [error, setError] = useState<string | null>(null);
  const asked = useRef(0);
  // The folder last looked at, so that leaving the field does not look again.
  const looked = useRef('');
  const windowed = useWindowServices(client);

  const look = async (raw: string) => {
    const target = raw.trim();
    if (target === '') return;
    looked.current = target;
    const mine = ++asked.current;
    setLooking(true);
    setError(null);
    setResult(null);
    try {
      const s = (await client.dataset_summary({ folder: target, goodNames: '', badNames: '', projectPath: p.projectPath })) as DatasetSummary;
      if (mine !== asked.current) return;
      setSummary(s);
      setTicked(new Set(classifier_classes(s).filter((c) => c.train >= 2).map((c) => c.name)));
      setOut(`models/${last_name(target) ?? 'pictures'}-${cnn ? 'cnn' : 'classifier'}`);
    } catch (e) {
      if (mine !== asked.current) return;
      setSummary(null);
      setError((e as Error).message);
    } finally {
      if (mine === asked.current) setLooking(false);
    }
  };

  const choose = async () => {
    const path = await pick_folder(client, 'A folder with a subfolder of pictures per class', folder, p.projectPath).catch(() => null);
    if (path) {
      setFolder(path);
      void look(path);
    }
  };

  // A typed folder is looked at once the typing pauses, not only on Enter.
  useEffect(() => {
    if (folder.trim() === '' || folder.trim() === looked.current) return;
    // Enter or leaving the field may have looked meanwhile: a second look would reset the ticks.
    const timer = window.setTimeout(() => folder.trim() !== looked.current && void look(folder), TYPING_PAUSE_MS);
    return () => window.clearTimeout(timer);
    // look changes every render; the typed text decides
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [folder]);

  const classes = summary ? classifier_classes(summary) : [];
  const tickedNames = classes.filter((c) => ticked.has(c.name)).map((c) => c.name);
  const problem = summary ? classifier_problem(classes, tickedNames, out) : null;
  const split = summary?.split_from != null;

  const train = async () => {
    setError(null);
    setResult(null);
    setRunning(true);
    const base = { folder: folder.trim(), out: out.trim(), projectPath: p.projectPath };
    try {
      if (!cnn) {
        setQuick(null);
        const r = (await client.train_classifier({ ...base, goodNames: '', badNames: '', classes: tickedNames }, (x) => setQuick(x as typeof quick))) as {
          dir: string;
          model_param: string;
          classes: string[];
          counts: number[];
          unreadable: number;
          validation: Validation | null;
          backend: string;
        };
        setResult({
          dir: r.dir,
          model_param: r.model_param,
          classes: r.classes,
          pictures: (r.counts ?? []).reduce((a, b) => a + b, 0),
          unreadable: r.unreadable ?? 0,
          method: `compared on ${r.backend}`,
          validation: r.validation ?? null,
          cnn: false,
        });
      } else {
        setCnnState(cnn_start());
        const r = (await client.train_cnn_classifier(
          { ...base, classes: tickedNames, settings: { network, epochs, resolution: size, flips } },
          (x) => setCnnState((s) => cnn_event(s ?? cnn_start(), x as Record<string, unknown>)),
        )) as { dir: string; model_param: string; classes: string[]; validation: Validation | null; summary: Record<string, unknown>; seconds: number; stopped: boolean };
        const num = (v: unknown) => (typeof v === 'number' ? v : null);
        setResult({
          dir: r.dir,
          model_param: r.model_param,
          classes: r.classes,
          pictures: num(r.summary?.['training pictures']),
          unreadable: num(r.summary?.unreadable) ?? 0,
          method: `${network} fine-tuned for ${epochs} epochs in ${minutes_text(r.seconds)} min${r.stopped ? ' (stopped early)' : ''}`,
          validation: r.validation ?? null,
          cnn: true,
        });
      }
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setRunning(false);
    }
  };

  const bar = cnn
    ? { text: cnnState?.status ?? 'Starting…', fraction: cnnState && cnnState.total > 0 ? cnnState.done / cnnState.total : null }
    : quick_progress_text(quick);
  const pick = (c: boolean) => {
    setCnn(c);
    setResult(null);
    setOut((o) => switch_output(o, c));
  };

  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && !running && p.close()}>
      <div className="dialog folder-train-dialog" role="dialog" aria-modal="true" aria-label="Train a classifier">
        <h2>Train a classifier</h2>
        <p>
          Point it at a folder with a <b>subfolder of pictures per class</b> (<span className="mono">cat/</span>, <span className="mono">dog/</span>…). A{' '}
          <span className="mono">test</span> folder (or a dataset’s own split) is kept aside to measure it; otherwise every fifth picture is.
        </p>
        <div className="folder-train-pick">
          <input
            aria-label="Folder with a subfolder per class"
            placeholder="Folder with a subfolder per class"
            value={folder}
            disabled={running}
            onChange={(e) => setFolder(e.target.value)}
            onBlur={() => folder.trim() !== looked.current && void look(folder)}
            onKeyDown={(e) => e.key === 'Enter' && void look(folder)}
          />
          {windowed && (
            <button type="button" className="ghost" disabled={running} onClick={() => void choose()}>
              Choose…
            </button>
          )}
        </div>
        {!summary && (
          <DownloadedButtons
            downloads={downloads}
            onPick={(path) => {
              setFolder(path);
              void look(path);
            }}
          />
        )}
        {looking && <p className="muted">Looking at the folder…</p>}
        {summary && classes.length < 2 && <p className="error-text">No classes found: put each class’s pictures in its own subfolder.</p>}
        {summary && classes.length > 0 && (
          <>
            <p>
              <b>{classes.length} classes</b> · {summary.pictures.toLocaleString('en-US')} pictures
              {split ? ` · test pictures from ${summary.split_from}` : ' · no test folder: every fifth picture checks it'}
            </p>
            <table className="train-classes">
              <thead>
                <tr>
                  <th />
                  <th>Class</th>
                  <th>Learns from</th>
                  {split && <th>Checked on</th>}
                </tr>
              </thead>
              <tbody>
                {classes.map((c) => (
                  <tr key={c.name}>
                    <td>
                      <input
                        type="checkbox"
                        aria-label={c.name}
                        disabled={running}
                        checked={ticked.has(c.name)}
                        onChange={(e) => {
                          const next = new Set(ticked);
                          if (e.target.checked) next.add(c.name);
                          else next.delete(c.name);
                          setTicked(next);
                        }}
                      />
                    </td>
                    <td className="mono">{c.name}</td>
                    <td>{c.train.toLocaleString('en-US')}</td>
                    {split && <td>{c.test.toLocaleString('en-US')}</td>}
                  </tr>
                ))}
              </tbody>
            </table>
            <p className="muted">
              Classes with many pictures are sampled evenly (up to {cnn ? 1500 : 600} each).{' '}
              <button
                type="button"
                className="link-button"
                disabled={running || tickedNames.length < 2 || !p.openMap}
                onClick={() => p.openMap?.(folder.trim(), tickedNames)}
              >
                ◎ Map of the pictures
              </button>{' '}
              shows which classes overlap and which pictures may be mislabelled, before you train.
            </p>
            <fieldset className="classify-methods" disabled={running}>
              <legend>How to train</legend>
              <label className={!cnn ? 'chosen' : undefined}>
                <input type="radio" name="classify-method" checked={!cnn} onChange={() => pick(false)} />
                <b>Quick</b> · compares each picture with the ones it learned from. No GPU training: about a minute for thousands of pictures. Good when the
                classes look clearly different.
              </label>
              <label className={cnn ? 'chosen' : undefined}>
                <input type="radio" name="classify-method" checked={cnn} onChange={() => pick(true)} />
                <b>Fine-tuned CNN</b> · trains a network on your classes on the processor, a few minutes to an hour. Learns subtler differences (defect
                types, grades). Uses the training environment (made the first time).
              </label>
            </fieldset>
            {cnn && (
              <div className="classify-cnn-settings">
                <label className="train-field">
                  Network
                  <select value={network} disabled={running} onChange={(e) => setNetwork(e.target.value)}>
                    {CnnNetworks.map(([v, l]) => (
                      <option key={v} value={v}>
                        {l}
                      </option>
                    ))}
                  </select>
                </label>
                <label className="train-field">
                  Epochs
                  <input
                    type="number"
                    min={1}
                    max={300}
                    value={epochs}
                    disabled={running}
                    onChange={(e) => {
                      const n = Math.round(Number(e.target.value));
                      setEpochs(Number.isFinite(n) ? Math.min(Math.max(n, 1), 300) : 1);
                    }}
                  />
                </label>
                <label className="train-field" title="Pictures are resized to this square; larger sees smaller details but trains slower">
                  Picture size
                  <select value={size} disabled={running} onChange={(e) => setSize(Number(e.target.value))}>
                    {SIZES.map((s) => (
                      <option key={s} value={s}>{`${s} px`}</option>
                    ))}
                  </select>
                </label>
                <label className="train-field" title="Use both when the class doesn't depend on which way up the part is; none when left and right matter">
                  Flips
                  <select value={flips} disabled={running} onChange={(e) => setFlips(e.target.value)}>
                    {FLIPS.map(([v, l]) => (
                      <option key={v} value={v}>
                        {l}
                      </option>
                    ))}
                  </select>
                </label>
              </div>
            )}
            <label className="train-field">
              Save in
              <input value={out} disabled={running} spellCheck={false} onChange={(e) => setOut(e.target.value)} />
            </label>
          </>
        )}
        {running && (
          <div className="train-progress">
            {bar.fraction === null ? <progress /> : <progress value={bar.fraction} max={1} />}
            <div className="muted">{bar.text}</div>
          </div>
        )}
        {cnn && cnnState?.install && <div className="mono muted">{cnnState.install}</div>}
        {cnn && cnnState && <TrainingCurvesChart curves={cnnState.curves} live={running} />}
        {error && <p className="error-text">{error}</p>}
        {result && (
          <div className="train-result">
            <p>
              <b>Done.</b>{' '}
              {classifier_result_line({ classes: result.classes.length, pictures: result.pictures, unreadable: result.unreadable, method: result.method })}
              {result.validation && (
                <>
                  {' '}
                  <b>{(result.validation.accuracy * 100).toFixed(1)}% right</b>
                  {` on ${count_text(result.validation.pictures, 'picture', 'pictures')} it didn’t learn from (${result.validation.on}).`}
                </>
              )}
            </p>
            {result.validation && <Confusion classes={result.classes} counts={result.validation.confusion} />}
            {result.validation && validation_advice(result.validation.accuracy, result.cnn) && (
              <p className="muted">{validation_advice(result.validation.accuracy, result.cnn)}</p>
            )}
            <div className="muted mono">{result.dir}</div>
          </div>
        )}
        <div className="dialog-actions">
          {problem && !running && <span className="folder-train-problem error-text">{problem}</span>}
          {running && (
            <button type="button" className="ghost" onClick={() => void client.stop_training().catch(() => {})}>
              Stop
            </button>
          )}
          <button type="button" className="ghost" disabled={running} onClick={p.close}>
            Close
          </button>
          {summary && (
            <button type="button" disabled={running || problem !== null} title={problem ?? undefined} onClick={() => void train()}>
              {result ? 'Train again' : 'Train'}
            </button>
          )}
          {result && (
            <button type="button" onClick={() => p.use(result.model_param)}>
              Use in this block
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

/** Rows are the true class, columns the class it was called. */
function Confusion({ classes, counts }: { classes: string[]; counts: number[][] }) {
  return (
    <table className="confusion" aria-label="Confusion matrix">
      <thead>
        <tr>
          <th>true ↓ · called →</th>
          {classes.map((c) => (
            <th key={c} className="mono">
              {c}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {classes.map((c, i) => (
          <tr key={c}>
            <th className="mono">{c}</th>
            {classes.map((_, j) => (
              <td key={j} className={i === j ? 'right' : (counts[i]?.[j] ?? 0) > 0 ? 'wrong' : undefined}>
                {counts[i]?.[j] ?? 0}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}
