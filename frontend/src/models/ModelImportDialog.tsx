import { useEffect, useRef, useState } from 'react';
import { rejection_text } from '../client/client';
import { NO_DIALOG, pick_one } from '../client/pick';
import { TYPING_PAUSE_MS } from '../client/typing';
import { useWindowServices } from '../client/useWindowServices';
import {
  filled_fields,
  import_problem,
  import_request,
  model_folder_name,
  NORMALISE_PRESETS,
  onnx_title,
  pair_text,
  preset_of,
  class_names,
  type ImportFields,
} from './import_form';
import { first7, hub_file_bytes, import_stage_text, model_size_text, type HubModel, type InstallProgress, type OnnxGuess, type OnnxPort } from './records';
import { useModelStore } from './store';

const EXAMPLE_REPO = 'someone/mobilenet-v3-onnx';

const port_text = (p: OnnxPort) => `${p.name} ${p.shape.map((d) => (d < 0 ? '?' : String(d))).join('×')}`;

interface Props {
  mode: 'hub' | 'file';
  onBack: () => void;
}

/** Imports an ONNX image classifier from the model hub or from a file. */
export function ModelImportDialog({ mode, onBack }: Props) {
  const store = useModelStore();
  const client = store.client;
  const [repo, setRepo] = useState('');
  const [file, setFile] = useState('');
  const [looking, setLooking] = useState(false);
  const [hub, setHub] = useState<HubModel | undefined>();
  const [guess, setGuess] = useState<OnnxGuess | undefined>();
  const [chosen, setChosen] = useState<string | undefined>();
  const [fields, setFields] = useState<ImportFields | undefined>();
  const [modelPair, setModelPair] = useState<{ mean: number[]; std: number[] } | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [importing, setImporting] = useState<string | undefined>();
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [done, setDone] = useState<string | undefined>();
  // Replies that arrive after a newer look-up or choice are dropped.
  const turn = useRef(0);
  // The path last read, so that the same text is not read twice.
  const opened = useRef('');
  const windowed = useWindowServices(client);

  const fill = (next: ImportFields, reply: { mean?: number[] | null; std?: number[] | null }) => {
    setFields(next);
    setModelPair(reply.mean?.length === 3 && reply.std?.length === 3 ? { mean: [...reply.mean], std: [...reply.std] } : undefined);
  };

  const lookUp = async () => {
    const text = repo.trim();
    if (text === '' || looking || importing) return;
    const mine = ++turn.current;
    setError(undefined);
    setHub(undefined);
    setFields(undefined);
    setChosen(undefined);
    setDone(undefined);
    setLooking(true);
    try {
      const reply = (await client.hub_look(text)) as HubModel;
      if (turn.current !== mine) return;
      setHub(reply);
      setChosen(reply.files?.[0]?.path);
      fill(filled_fields(model_folder_name(reply.repo), reply.repo, reply, reply.license ?? ''), reply);
    } catch (e) {
      if (turn.current === mine) setError(rejection_text(e));
    } finally {
      if (turn.current === mine) setLooking(false);
    }
  };

  const readFile = async (raw: string) => {
    const path = raw.trim();
    if (path === '' || path === opened.current) return;
    opened.current = path;
    const mine = ++turn.current;
    setFile(path);
    setError(undefined);
    setGuess(undefined);
    setFields(undefined);
    setDone(undefined);
    setLooking(true);
    try {
      const reply = (await client.onnx_guess(path)) as OnnxGuess;
      if (turn.current !== mine) return;
      setGuess(reply);
      fill(filled_fields(model_folder_name(path), onnx_title(path), reply, ''), reply);
    } catch (e) {
      if (turn.current === mine) setError(rejection_text(e));
    } finally {
      if (turn.current === mine) setLooking(false);
    }
  };

  const chooseFile = async () => {
    try {
      const picked = await pick_one(client, { title: 'An ONNX image classifier', multiple: false, filters: [{ name: 'ONNX model', extensions: ['onnx'] }] });
      if (typeof picked === 'string' && picked !== NO_DIALOG) void readFile(picked);
    } catch (e) {
      setError(rejection_text(e));
    }
  };

  // A typed path is read once the typing pauses (or on Enter, or when the field is left).
  useEffect(() => {
    if (mode !== 'file' || file.trim() === '' || file.trim() === opened.current) return;
    const timer = window.setTimeout(() => file.trim() !== opened.current && void readFile(file), TYPING_PAUSE_MS);
    return () => window.clearTimeout(timer);
    // readFile changes every render; the typed text decides
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [file, mode]);

  const request = fields ? import_request(fields) : undefined;
  const problem = request ? import_problem(request) : undefined;
  const chosenFile = hub?.files.find((f) => f.path === chosen);
  const hubProblem = hub?.problem ?? undefined;
  const showForm = fields !== undefined && !hubProblem;

  const runImport = async () => {
    if (!request || problem || importing) return;
    setImporting(request.id);
    setProgress(null);
    setError(undefined);
    try {
      const path =
        mode === 'hub' && hub && chosenFile
          ? await client.hub_import(hub, chosenFile.path, { ...request }, (p) => setProgress(p as InstallProgress))
          : await client.import_onnx_model(file, request);
      setDone(String(path));
      void store.refresh(true);
    } catch (e) {
      setError(rejection_text(e));
    } finally {
      setImporting(undefined);
    }
  };

  const set = (patch: Partial<ImportFields>) => setFields((f) => (f ? { ...f, ...patch } : f));
  const preset = fields ? preset_of(fields.mean, fields.std) : 'model';
  const offerModel = preset === 'model' || modelPair !== undefined;
  const classCount = fields ? class_names(fields.classes).length : 0;

  return (
    <div className="model-import">
      {mode === 'hub' ? (
        <>
          <h2>Add from Hugging Face</h2>
          <p className="muted">
            Paste a model's name or address, e.g. <span className="mono">{EXAMPLE_REPO}</span>. ZORQ runs ONNX models; image classifiers work in the
            Classify block (detection and segmentation models follow).
          </p>
          <div className="field">
            <label htmlFor="hub-repo">Hugging Face model</label>
            <div className="field-inline">
              <input
                id="hub-repo"
                value={repo}
                placeholder="owner/name or https://huggingface.co/owner/name"
                onChange={(e) => setRepo(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void lookUp();
                }}
              />
              <button type="button" disabled={looking || importing !== undefined || repo.trim() === ''} onClick={() => void lookUp()}>
                {looking ? 'Looking…' : 'Look up'}
              </button>
            </div>
          </div>
        </>
      ) : (
        <>
          <h2>Import an ONNX file</h2>
          <p className="muted">
            An image classifier exported to ONNX: one picture in (N×3×H×W), one score per class out. Class names and preprocessing are read from{' '}
            <span className="mono">labels.txt</span> or <span className="mono">config.json</span> and{' '}
            <span className="mono">preprocessor_config.json</span> next to it when they are there.
          </p>
          <div className="field">
            <label htmlFor="onnx-file">ONNX file</label>
            <div className="field-inline">
              <input
                id="onnx-file"
                className="mono"
                value={file}
                placeholder={windowed ? 'model.onnx' : 'the whole path of the .onnx file, e.g. /home/me/models/parts.onnx'}
                spellCheck={false}
                disabled={importing !== undefined}
                onChange={(e) => setFile(e.target.value)}
                onBlur={() => void readFile(file)}
                onKeyDown={(e) => e.key === 'Enter' && void readFile(file)}
              />
              {windowed && (
                <button type="button" className="ghost" disabled={looking || importing !== undefined} onClick={() => void chooseFile()}>
                  Choose…
                </button>
              )}
            </div>
          </div>
          {looking && <p className="muted">Opening it…</p>}
        </>
      )}

      {hub && (
        <div className="import-found">
          <div>
            <span className="mono">
              {hub.repo} @ {first7(hub.revision)}
            </span>
            {hub.task ? ` · ${hub.task}` : ''} · licence {hub.license ?? 'not stated'}
          </div>
          {hub.license_warning && <p className="import-warning">⚠ {hub.license_warning}</p>}
          {hub.gated && !hub.signed_in && (
            <p className="import-warning">
              ⚠ This model is gated: accept its terms on the Hugging Face website, then sign in on this computer with{' '}
              <span className="mono">hf auth login</span> or set <span className="mono">HF_TOKEN</span>.
            </p>
          )}
          {hubProblem ? (
            <p className="error-text">{hubProblem}</p>
          ) : (
            <fieldset className="import-row">
              <legend>File</legend>
              {hub.files.map((f) => (
                <label key={f.path} className="field-inline">
                  <input type="radio" name="hub-file" checked={chosen === f.path} onChange={() => setChosen(f.path)} />
                  <span className="mono">
                    {f.path} · {model_size_text(hub_file_bytes(f))}
                    {!f.sha256 && ' · no checksum'}
                  </span>
                </label>
              ))}
            </fieldset>
          )}
        </div>
      )}
      {guess && (
        <div className="import-found">
          <div className="mono">
            in: {guess.onnx.inputs.map(port_text).join(', ')} · out: {guess.onnx.outputs.map(port_text).join(', ')}
          </div>
          {(guess.notes ?? []).map((note, i) => (
            <div key={i} className="muted">
              {note}
            </div>
          ))}
        </div>
      )}

      {showForm && fields && (
        <div className="import-fields">
          <label htmlFor="import-title">Name</label>
          <input id="import-title" value={fields.title} onChange={(e) => set({ title: e.target.value })} />
          <label htmlFor="import-id">Folder</label>
          <div>
            <input id="import-id" value={fields.id} onChange={(e) => set({ id: e.target.value })} />
            <div className="hint">
              Saved as models/{fields.id.trim() || '…'}; a Classify block runs it when its Model setting says so.
            </div>
          </div>
          <label htmlFor="import-size">Picture size</label>
          <input
            id="import-size"
            type="number"
            min={16}
            max={2048}
            value={fields.resolution === 0 ? '' : fields.resolution}
            onChange={(e) => set({ resolution: e.target.value === '' ? 0 : Number(e.target.value) || 0 })}
          />
          <label htmlFor="import-normalise">Normalise</label>
          <select
            id="import-normalise"
            value={preset}
            onChange={(e) => {
              const key = e.target.value;
              const p = NORMALISE_PRESETS.find((x) => x.key === key);
              if (p) set({ mean: [...p.mean], std: [...p.std] });
              else if (modelPair) set({ mean: [...modelPair.mean], std: [...modelPair.std] });
            }}
          >
            {offerModel && (
              <option value="model">
                {preset === 'model' ? `As the model says (mean ${pair_text(fields.mean)} · std ${pair_text(fields.std)})` : 'As the model says'}
              </option>
            )}
            {NORMALISE_PRESETS.map((p) => (
              <option key={p.key} value={p.key}>
                {p.label}
              </option>
            ))}
          </select>
          <details className="import-classes" open={classCount === 0 ? true : undefined}>
            <summary>{classCount} class names · one per line, in the order of the model's scores</summary>
            <textarea rows={6} aria-label="Class names" value={fields.classes} onChange={(e) => set({ classes: e.target.value })} />
          </details>
        </div>
      )}

      {importing && (
        <div className="model-download">
          {progress && progress.total > 0 ? <progress value={progress.done} max={progress.total} /> : <progress />}
          <span className="muted">{mode === 'hub' ? import_stage_text(progress) : 'Importing…'}</span>
        </div>
      )}
      {done && (
        <p>
          <b>Imported.</b> Set a Classify block's Model to <span className="mono">{done}</span> (it is listed under Models found).
        </p>
      )}
      {error && <p className="error-text">{error}</p>}
      {problem && showForm && !importing && !done && <p className="warn-text">{problem}</p>}

      <div className="dialog-actions">
        {importing && mode === 'hub' ? (
          <button type="button" className="ghost" onClick={() => void client.cancel_model_install(importing).catch(() => {})}>
            Stop
          </button>
        ) : (
          <button type="button" className="ghost" onClick={onBack}>
            Back
          </button>
        )}
        {showForm && !done && (
          <button
            type="button"
            title={problem}
            disabled={importing !== undefined || problem !== undefined || (mode === 'hub' && !chosenFile)}
            onClick={() => void runImport()}
          >
            {mode === 'hub' ? `⬇ Download and import${chosenFile ? ` · ${model_size_text(hub_file_bytes(chosenFile))}` : ''}` : 'Import'}
          </button>
        )}
      </div>
    </div>
  );
}
