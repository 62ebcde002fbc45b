import { useEffect, useState } from 'react';
import { rejection_text, type ApiClient } from '../client/client';
import type { DatasetEntry } from '../datasets/records';
import { SplitCheck } from '../datasets/SplitCheck';
import { AugmentEditor } from './AugmentEditor';
import { TrainingCurvesChart } from './TrainingCurvesChart';
import {
  FEW_BOXES,
  LEAST_REVIEWED,
  box_counts,
  boxes_text,
  detector_event,
  detector_fraction,
  detector_output,
  detector_problem,
  detector_progress_text,
  detector_start,
  epochs_value,
  few_classes,
  few_text,
  share_text,
  time_text,
  train_label,
  type DetectorReply,
  type DetectorStatus,
  type DetectorTrainState,
} from './detector';
import { count_text } from '../client/display';

export interface DetectorTrainPanelProps {
  client: ApiClient;
  datasetDir: string;
  entries: readonly DatasetEntry[];
  classes: readonly string[];
  projectPath: string | null;
  addBlock: (modelParam: string) => void;
  back: () => void;
  /** Told when a training starts and ends, so the browser keeps the panel in front meanwhile. */
  onRunning?: (running: boolean) => void;
}

const AUGMENT_NOTE =
  'RF-DETR already mirrors left–right and rescales every picture on its own. Add copies for what it can’t know your line has: other light, a tilted camera, blur, or (for top-down views) any orientation. Boxes move with the picture; the check pictures stay as they are.';

/** Fine-tunes the detector on the browser's reviewed pictures and their boxes. */
export function DetectorTrainPanel(p: DetectorTrainPanelProps) {
  const { client } = p;
  const [status, setStatus] = useState<DetectorStatus | null>(null);
  const [out, setOut] = useState(() => detector_output(p.datasetDir));
  const [epochs, setEpochs] = useState(40);
  const [group, setGroup] = useState(0);
  const [augment, setAugment] = useState('');
  const [running, setRunningState] = useState(false);
  const [progress, setProgress] = useState<DetectorTrainState>(detector_start);
  const [result, setResult] = useState<DetectorReply | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    client.detector_training_status().then(
      (s) => alive && setStatus(s as DetectorStatus),
      (e) => alive && setError(rejection_text(e)),
    );
    return () => {
      alive = false;
    };
  }, [client]);

  const setRunning = (on: boolean) => {
    setRunningState(on);
    p.onRunning?.(on);
  };

  const counts = box_counts(p.entries, p.classes);
  const problem = detector_problem(status, counts);
  const few = few_classes(counts);

  const train = async () => {
    setError(null);
    setResult(null);
    setProgress(detector_start());
    setRunning(true);
    try {
      const reply = (await client.train_detector({ datasetDir: p.datasetDir, out, projectPath: p.projectPath, epochs, group, augment }, (x) =>
        setProgress((s) => detector_event(s, (x ?? {}) as Record<string, unknown>)),
      )) as DetectorReply;
      setResult(reply);
      setStatus((s) => (s ? { ...s, installed: true } : s));
    } catch (e) {
      setError(rejection_text(e));
    } finally {
      setRunning(false);
    }
  };

  const fraction = detector_fraction(progress);
  return (
    <div className="train-panel">
      <div className="dataset-nav">
        <button type="button" className="ghost" disabled={running} onClick={p.back}>
          ← All pictures
        </button>
      </div>
      <h3>Train a detector</h3>
      <p>
        ZORQ fine-tunes RF-DETR on your labelled pictures, so Detect finds <b>your</b> objects and defects. It learns from pictures you accepted (✓
        Reviewed); {counts.unreviewed > 0 ? `${counts.unreviewed} not reviewed yet are left out.` : 'every picture is reviewed.'}
      </p>
      <table className="train-classes">
        <tbody>
          <tr>
            <td>Pictures</td>
            <td>{counts.reviewed}</td>
          </tr>
          {counts.classes.map(([name, n]) => (
            <tr key={name} className={n < FEW_BOXES ? 'few' : undefined}>
              <td className="mono">{name}</td>
              <td>{boxes_text(n)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {few.length > 0 && !problem && <p className="muted">{few_text(few)}</p>}
      <label className="train-field">
        Save the model in
        <input value={out} disabled={running} spellCheck={false} onChange={(e) => setOut(e.target.value)} />
      </label>
      <label className="train-field">
        Epochs
        <input type="number" min={1} max={500} value={epochs} disabled={running} onChange={(e) => setEpochs(epochs_value(e.target.value))} />
      </label>
      <div className="train-hint muted">Passes over the pictures. Training stops early once it stops improving.</div>
      {counts.reviewed >= LEAST_REVIEWED && (
        <SplitCheck client={client} dir={p.datasetDir} group={group} setGroup={setGroup} forModel="detector" refresh={counts.reviewed} disabled={running} />
      )}
      <details className="train-augment" open={augment !== '' ? true : undefined}>
        <summary>
          Augment <span className="muted mono">· {augment !== '' ? augment : 'RF-DETR’s own only'}</span>
        </summary>
        <AugmentEditor value={augment} onChange={setAugment} copies source={p.datasetDir} projectPath={p.projectPath} note={AUGMENT_NOTE} disabled={running} />
      </details>
      {status && !status.installed && !status.problem && (
        <p className="muted">
          The first time, ZORQ downloads its training environment (Python, PyTorch with CUDA, RF-DETR): about {status.download_gb} GB, {status.disk_gb} GB on
          disk in <span className="mono">{status.root}</span>. Later trainings start right away.
        </p>
      )}
      <div className="dialog-actions">
        <button type="button" disabled={running || out.trim() === '' || problem !== null || status === null} onClick={() => void train()}>
          {train_label(status, result !== null)}
        </button>
        {running && (
          <button type="button" className="ghost" onClick={() => void client.stop_training().catch(() => {})}>
            Stop
          </button>
        )}
      </div>
      {problem && !running && <p className="muted train-problem">{problem}</p>}
      {running && (
        <div className="train-progress">
          {fraction === null ? <progress /> : <progress value={fraction} max={1} />}
          <div className="muted">{detector_progress_text(progress)}</div>
          {progress.install.length > 0 && <div className="mono muted">{progress.install[progress.install.length - 1]}</div>}
          <TrainingCurvesChart curves={progress.curves} live />
        </div>
      )}
      {error && <p className="error-text">{error}</p>}
      {result && (
        <div className="train-result">
          <p>
            <b>{result.stopped ? 'Stopped; the best model so far is saved.' : 'Done.'}</b>
            {` On ${count_text(result.valid, 'held-back picture', 'held-back pictures')} it found `}
            <b>{share_text(result.map50)}</b>
            {` of the objects with a well-placed box (mAP@50; stricter mAP@50:95 ${share_text(result.map)}). Trained on `}
            {`${count_text(result.train, 'picture', 'pictures')} for ${count_text(result.epochs, 'epoch', 'epochs')} in ${time_text(result.seconds)}.`}
          </p>
          <p className="muted">
            Classes: {result.classes.join(', ')}. If it misses things on the line, collect more pictures of them (the Collect Dataset node’s uncertain mode with
            this model finds the hard ones), label, and train again.
          </p>
          <TrainingCurvesChart curves={progress.curves} live={false} />
          <div className="muted mono">{result.dir}</div>
          <button type="button" onClick={() => p.addBlock(result.model_param)}>
            Add Detect to the graph
          </button>
        </div>
      )}
    </div>
  );
}
