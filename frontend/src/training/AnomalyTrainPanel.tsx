import { useState } from 'react';
import type { ApiClient } from '../client/client';
import { SplitCheck } from '../datasets/SplitCheck';
import { AugmentEditor } from './AugmentEditor';
import { anomaly_progress_text, anomaly_result_texts, panel_output, type AnomalyReply, type TrainProgress } from './anomaly';

export interface AnomalyTrainPanelProps {
  client: ApiClient;
  datasetDir: string;
  pictures: number;
  projectPath: string | null;
  addBlock: (modelParam: string) => void;
  back: () => void;
}

const AUGMENT_NOTE =
  'Changed copies teach the model which differences are still normal, such as a part sitting a little off or other light. Keep the changes small: anything they produce counts as good, so a large rotation or colour change can hide a real defect. The check pictures stay as they are, so the threshold stays honest.';

/** Trains an anomaly model from the browser's dataset. */
export function AnomalyTrainPanel(p: AnomalyTrainPanelProps) {
  const [out, setOut] = useState(() => panel_output(p.datasetDir));
  const [group, setGroup] = useState(0);
  const [augment, setAugment] = useState('');
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<TrainProgress | null>(null);
  const [result, setResult] = useState<AnomalyReply | null>(null);
  const [error, setError] = useState<string | null>(null);

  const train = async () => {
    setError(null);
    setResult(null);
    setProgress(null);
    setRunning(true);
    try {
      const reply = await p.client.train_anomaly(
        { datasetDir: p.datasetDir, out, projectPath: p.projectPath, group, augment },
        (payload) => setProgress(payload as TrainProgress),
      );
      setResult(reply as AnomalyReply);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setRunning(false);
    }
  };

  const shown = anomaly_progress_text(progress);
  const texts = result ? anomaly_result_texts(result) : null;
  return (
    <div className="train-panel">
      <div className="dataset-nav">
        <button type="button" className="ghost" disabled={running} onClick={p.back}>
          ← All pictures
        </button>
      </div>
      <h3>Train an anomaly model</h3>
      <p>
        ZORQ learns what <b>good</b> looks like from these {p.pictures} pictures and flags anything that differs: scratches, dents, missing parts, wrong
        colours. No labelling needed. Remove pictures of bad parts first (or mark them NG), and use the same camera, crop and lighting as on the line.
        100–300 pictures work well.
      </p>
      <label className="train-field">
        Save the model in
        <input value={out} disabled={running} spellCheck={false} onChange={(e) => setOut(e.target.value)} />
      </label>
      <div className="train-hint muted">Relative to the project folder. Training again into the same folder replaces the model.</div>
      <SplitCheck client={p.client} dir={p.datasetDir} group={group} setGroup={setGroup} forModel="anomaly" refresh={p.pictures} />
      <details className="train-augment" open={augment !== '' ? true : undefined}>
        <summary>
          Augment <span className="muted mono">· {augment !== '' ? augment : 'off'}</span>
        </summary>
        <AugmentEditor value={augment} onChange={setAugment} copies source={p.datasetDir} projectPath={p.projectPath} note={AUGMENT_NOTE} disabled={running} />
      </details>
      <div className="dialog-actions">
        <button type="button" disabled={running || out.trim() === '' || p.pictures < 5} onClick={() => void train()}>
          {result ? 'Train again' : 'Train'}
        </button>
        {running && (
          <button type="button" className="ghost" onClick={() => void p.client.stop_training().catch(() => {})}>
            Stop
          </button>
        )}
      </div>
      {running && (
        <div className="train-progress">
          {shown.fraction === null ? <progress /> : <progress value={shown.fraction} max={1} />}
          <div className="muted">{shown.text}</div>
        </div>
      )}
      {error && <p className="error-text">{error}</p>}
      {result && texts && (
        <div className="train-result">
          <p>
            <b>Done.</b>
            {texts.learned}
          </p>
          <p className="muted">{texts.check}</p>
          {texts.few && <p className="muted">{texts.few}</p>}
          <div className="muted mono">{result.dir}</div>
          <button type="button" onClick={() => p.addBlock(result.model_param)}>
            Add Anomaly Detection to the graph
          </button>
        </div>
      )}
    </div>
  );
}
