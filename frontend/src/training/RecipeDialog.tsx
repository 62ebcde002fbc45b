import { useCallback, useEffect, useRef, useState } from 'react';
import type { ApiClient } from '../client/client';
import { useEscape } from '../client/escape';
import type { ParamSpec, Registry } from '../client/types';
import { ParamField } from '../params/ParamField';
import { lower_is_better_name } from './curves';
import {
  comparison_csv,
  numeric_summary_keys,
  parse_sweep_values,
  sweep_combinations,
  sweep_value_names,
  type FinishedRun,
  type SweepAxis,
  type SweepCombination,
} from './comparison';
import {
  duration_text,
  effective_settings,
  read_recipe_settings,
  recipe_event,
  recipe_number_text,
  recipe_run_start,
  run_curves,
  write_recipe_settings,
  type Recipe,
  type RecipeRunState,
} from './recipe';
import { SettingsComparison } from './SettingsComparison';
import { TrainingCurvesChart } from './TrainingCurvesChart';

export interface RecipeDialogProps {
  client: ApiClient;
  projectPath: string | null;
  registry: Registry;
  preselect?: string;
  addBlock: (kind: string, key: string, value: string) => void;
  close: () => void;
}

interface RunReply {
  model_param: string;
  dir: string;
  summary: Record<string, unknown> | null;
  stopped: boolean;
  seconds: number;
}

interface EnvStatus {
  installed?: boolean;
  download_gb?: number;
  disk_gb?: number;
  root?: string;
  problem?: string | null;
}

const last_part = (p: string) => p.split(/[\\/]/).filter((x) => x !== '').pop() ?? p;
const LINE_TYPES = new Set(['path', 'text', 'augment']);

/** Plan of a comparison: the axes and combinations, or the problem that stops it. */
type Plan = { problem: string } | { axes: SweepAxis[]; combinations: SweepCombination[] };

function plan(recipe: Recipe, rows: { key: string; text: string }[], base: Record<string, unknown>, repeats: number): Plan {
  const chosen = rows.filter((r) => r.key !== '');
  if (chosen.length === 0) return { problem: 'Choose a setting to compare.' };
  if (chosen.length === 2 && chosen[0].key === chosen[1].key) return { problem: 'Choose two different settings.' };
  const axes: SweepAxis[] = [];
  for (const r of chosen) {
    const spec = recipe.params.find((p) => p.key === r.key)!;
    const values = parse_sweep_values(spec, r.text);
    if (typeof values === 'string') return { problem: values };
    axes.push({ key: spec.key, label: spec.label, values, names: sweep_value_names(values) });
  }
  const seeded = recipe.params.some((p) => p.key === 'seed');
  return { axes, combinations: sweep_combinations(base, axes, repeats, seeded ? 'seed' : null) };
}

/** Lists the recipes, edits one, runs it once or as a comparison, and shows how it went. */
export function RecipeDialog(p: RecipeDialogProps) {
  const { client } = p;
  const [list, setList] = useState<{ recipes: Recipe[]; problems: { dir: string; message: string }[]; project_dir: string } | null>(null);
  const [chosenId, setChosenId] = useState<string | undefined>(p.preselect);
  const [form, setForm] = useState<{ params: Record<string, unknown>; out: string }>({ params: {}, out: '' });
  const [env, setEnv] = useState<EnvStatus | null>(null);
  const [running, setRunning] = useState(false);
  const [run, setRun] = useState<RecipeRunState | null>(null);
  const [result, setResult] = useState<RunReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [comparing, setComparing] = useState(false);
  const [rows, setRows] = useState([
    { key: '', text: '' },
    { key: '', text: '' },
  ]);
  const [repeats, setRepeats] = useState(1);
  const [fixed, setFixed] = useState<{ axes: SweepAxis[]; combinations: SweepCombination[] } | null>(null);
  const [finished, setFinished] = useState<FinishedRun[]>([]);
  const [current, setCurrent] = useState<number | null>(null);
  const [score, setScore] = useState<string | null>(null);
  const [savedPath, setSavedPath] = useState<string | null>(null);
  const stopRequest = useRef(false);

  const recipe = list?.recipes.find((r) => r.id === chosenId);

  const load = useCallback(async () => {
    try {
      const reply = (await client.recipes_list(p.projectPath)) as NonNullable<typeof list>;
      setList(reply);
      setChosenId((id) => (reply.recipes.some((r) => r.id === id) ? id : reply.recipes[0]?.id));
    } catch (e) {
      setError((e as Error).message);
    }
  }, [client, p.projectPath]);

  useEffect(() => {
    void load();
    client.detector_training_status().then(
      (s) => setEnv((s as EnvStatus) ?? null),
      () => setEnv(null),
    );
  }, [client, load]);

  useEffect(() => {
    if (!recipe) return;
    setForm(read_recipe_settings(recipe));
    setResult(null);
    setError(null);
    setRun(null);
    setRows([
      { key: '', text: '' },
      { key: '', text: '' },
    ]);
    setFinished([]);
    setFixed(null);
    setSavedPath(null);
  }, [recipe]);

  const changeForm = (next: typeof form) => {
    setForm(next);
    if (recipe) write_recipe_settings(recipe.id, next);
  };

  const effective = recipe ? effective_settings(recipe, form.params) : {};
  const seeded = recipe?.params.some((x) => x.key === 'seed') ?? false;
  const planned = recipe && comparing ? plan(recipe, rows, effective, seeded ? repeats : 1) : null;
  const varied = new Set<string>(
    planned && 'axes' in planned ? [...planned.axes.map((a) => a.key), ...(seeded && repeats > 1 ? ['seed'] : [])] : [],
  );
  const missing = (env?.problem ?? '').includes('missing');
  const downloadNote = env && !env.installed && !env.problem && recipe && !recipe.native;
  const count = planned && 'combinations' in planned ? planned.combinations.length : 0;

  const runOnce = async () => {
    if (!recipe) return;
    setError(null);
    setResult(null);
    setRun(recipe_run_start());
    setRunning(true);
    stopRequest.current = false;
    try {
      const reply = (await client.run_recipe({ id: recipe.id, params: form.params, out: form.out, projectPath: p.projectPath }, (ev) =>
        setRun((s) => recipe_event(s ?? recipe_run_start(), ev as Record<string, unknown>)),
      )) as RunReply;
      setResult(reply);
      setEnv((e) => (e ? { ...e, installed: true } : e));
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setRunning(false);
    }
  };

  const runComparison = async () => {
    if (!recipe || !planned || !('combinations' in planned)) return;
    const { axes, combinations } = planned;
    setFixed({ axes, combinations });
    setFinished([]);
    setSavedPath(null);
    setResult(null);
    setError(null);
    stopRequest.current = false;
    setRunning(true);
    const done: FinishedRun[] = [];
    try {
      for (let i = 0; i < combinations.length; i++) {
        if (stopRequest.current) break;
        const c = combinations[i];
        setCurrent(i);
        setRun(recipe_run_start());
        try {
          const reply = (await client.run_recipe({ id: recipe.id, params: c.params, out: `${form.out}/${c.folder}`, projectPath: p.projectPath }, (ev) =>
            setRun((s) => recipe_event(s ?? recipe_run_start(), ev as Record<string, unknown>)),
          )) as RunReply;
          done.push({ combination: c, summary: reply.summary ?? {}, seconds: reply.seconds, stopped: reply.stopped });
          setFinished([...done]);
          setEnv((e) => (e ? { ...e, installed: true } : e));
          if (reply.stopped) break;
        } catch (e) {
          setError(`Run ${i + 1} (${c.folder}): ${(e as Error).message}`);
          break;
        }
      }
      if (done.length > 0) {
        try {
          setSavedPath((await client.save_comparison(form.out, comparison_csv(axes, done), p.projectPath)) as string);
        } catch (e) {
          setError((e as Error).message);
        }
      }
    } finally {
      setCurrent(null);
      setRunning(false);
    }
  };

  const stop = () => {
    stopRequest.current = true;
    setRun((s) => (s ? { ...s, stopping: true } : s));
    void client.stop_training().catch(() => {});
  };

  // While a training runs Escape closes nothing: this dialog stays, and so does any below it.
  useEscape(() => {}, running);

  const scores = numeric_summary_keys(finished);
  const shownScore = score !== null && scores.includes(score) ? score : scores[0];
  const producesKind = recipe?.produces ? p.registry[recipe.produces.node] : undefined;
  const compareChoices = recipe?.params.filter((x) => x.key !== 'seed' && x.type !== 'files' && x.type !== 'shape') ?? [];

  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && !running && p.close()}>
      <div className="dialog recipe-dialog" role="dialog" aria-modal="true" aria-label="Train with a recipe">
        <h2>Train with a recipe</h2>
        <div className="recipe-layout">
          <div>
            <div className="recipe-list" role="list" aria-label="Recipes">
              {list?.recipes.map((r) => (
                <button key={r.id} type="button" className={r.id === chosenId ? 'active' : undefined} disabled={running} onClick={() => setChosenId(r.id)}>
                  {r.name} <small className="muted">{r.origin === 'project' ? 'your recipe' : 'built-in'}</small>
                </button>
              ))}
              {list && list.recipes.length === 0 && <p className="muted">No recipes found.</p>}
              {list?.problems.map((x) => (
                <p key={x.dir} className="error-text" title={x.dir}>
                  {`${last_part(x.dir)}: ${x.message}`}
                </p>
              ))}
            </div>
            <div className="recipe-list-actions">
              <button
                type="button"
                className="ghost small"
                title={list?.project_dir}
                onClick={() =>
                  void client
                    .show_recipes_folder(p.projectPath)
                    .then(load)
                    .catch((e: unknown) => setError(String((e as Error)?.message ?? e)))
                }
              >
                Open my recipes folder
              </button>
              <button type="button" className="ghost small" disabled={running} onClick={() => void load()}>
                Reload
              </button>
            </div>
            <p className="muted small">
              A recipe is a folder with <span className="mono">recipe.json</span> (name and settings) and a Python script; put your own in{' '}
              <span className="mono">recipes</span> next to the project.
            </p>
          </div>
          <div className="recipe-main">
            {!recipe && <p className="muted">{list ? 'Choose a recipe.' : 'Loading recipes…'}</p>}
            {recipe && (
              <>
                <h3>{recipe.name}</h3>
                <p className="muted">{recipe.description}</p>
                <fieldset className="recipe-form" disabled={running}>
                  {recipe.params.map((spec: ParamSpec) =>
                    varied.has(spec.key) ? (
                      <div key={spec.key} className="field varied">
                        {spec.label} <span className="muted">Compared below</span>
                      </div>
                    ) : (
                      <ParamField
                        key={spec.key}
                        spec={spec}
                        value={effective[spec.key]}
                        siblings={effective}
                        projectPath={p.projectPath}
                        onChange={(v) => changeForm({ ...form, params: { ...form.params, [spec.key]: v } })}
                      />
                    ),
                  )}
                  <label className="field">
                    Save the result in
                    <input className="mono" aria-label="Save the result in" value={form.out} onChange={(e) => changeForm({ ...form, out: e.target.value })} />
                    <span className="muted small">
                      {comparing
                        ? 'A folder, relative to the project: one sub-folder per run, and comparison.csv with every run’s scores.'
                        : 'A folder, relative to the project. It also gets the settings, metrics and log of the run (zorq-run.json).'}
                    </span>
                  </label>
                </fieldset>
                <fieldset className="compare-setup" disabled={running}>
                  <label>
                    <input type="checkbox" checked={comparing} onChange={(e) => setComparing(e.target.checked)} /> Compare several values (one training per
                    combination)
                  </label>
                  {comparing &&
                    rows.map((r, i) => {
                      const spec = recipe.params.find((x) => x.key === r.key);
                      const options = (spec as { options?: string[] } | undefined)?.options;
                      return (
                        <div key={i} className="compare-row">
                          <select
                            aria-label={i === 0 ? 'Setting to compare' : 'Second setting to compare'}
                            value={r.key}
                            onChange={(e) => setRows(rows.map((x, k) => (k === i ? { key: e.target.value, text: '' } : x)))}
                          >
                            <option value="">{i === 0 ? 'Choose a setting…' : 'And (optional)…'}</option>
                            {compareChoices.map((x) => (
                              <option key={x.key} value={x.key}>
                                {x.label}
                              </option>
                            ))}
                          </select>
                          {spec &&
                            (LINE_TYPES.has(spec.type) ? (
                              <textarea
                                className="mono"
                                rows={2}
                                aria-label={`Values of ${spec.label}`}
                                placeholder="One per line; none = empty"
                                value={r.text}
                                onChange={(e) => setRows(rows.map((x, k) => (k === i ? { ...x, text: e.target.value } : x)))}
                              />
                            ) : (
                              <input
                                aria-label={`Values of ${spec.label}`}
                                placeholder={options ? options.join(', ') : 'e.g. 2, 5, 10, 40'}
                                value={r.text}
                                onChange={(e) => setRows(rows.map((x, k) => (k === i ? { ...x, text: e.target.value } : x)))}
                              />
                            ))}
                        </div>
                      );
                    })}
                  {comparing && seeded && (
                    <label className="field-inline">
                      Repeat each with{' '}
                      <input
                        type="number"
                        min={1}
                        max={20}
                        value={repeats}
                        onChange={(e) => {
                          const n = Math.round(Number(e.target.value));
                          setRepeats(Number.isFinite(n) && n >= 1 ? Math.min(n, 20) : 1);
                        }}
                      />{' '}
                      seeds (0, 1, …) for mean ± spread
                    </label>
                  )}
                  {comparing && planned && (
                    <p className={'problem' in planned ? 'error-text' : 'muted'}>{'problem' in planned ? planned.problem : `${count} trainings, one after another.`}</p>
                  )}
                </fieldset>
                {downloadNote && (
                  <p className="muted">
                    The first time, ZORQ downloads its training environment (Python, PyTorch with CUDA): about {env!.download_gb} GB, {env!.disk_gb} GB on disk in{' '}
                    <span className="mono">{env!.root}</span>.
                  </p>
                )}
              </>
            )}
            {(running || (run && run.series.length > 0)) && run && (
              <div className="train-progress">
                {running && (run.total > 0 ? <progress value={run.done / run.total} max={1} /> : <progress />)}
                {running && current !== null && fixed && (
                  <div>
                    <b>{`Training ${current + 1} of ${fixed.combinations.length}`}</b>
                    <span className="muted">
                      {fixed.axes.map((a, k) => ` · ${a.label} ${fixed.combinations[current].names[k]}`).join('')}
                      {fixed.combinations[current].seed !== null ? ` · seed ${fixed.combinations[current].seed}` : ''}
                    </span>
                  </div>
                )}
                <div className="muted">
                  {running ? run.status : 'Last run'}
                  {run.total > 0 ? ` · ${run.done} of ${run.total}` : ''}
                  {run.label ? ` ${run.label}` : ''}
                </div>
                {run.install && <div className="mono muted">{run.install}</div>}
                <TrainingCurvesChart curves={run_curves(run)} live={running} />
              </div>
            )}
            {error && <p className="error-text">{error}</p>}
            {fixed && finished.length > 0 && shownScore && (
              <div className="train-result">
                <p>
                  <b>
                    {running
                      ? `Comparison so far (${finished.length} of ${fixed.combinations.length})`
                      : `Comparison: ${finished.length} of ${fixed.combinations.length} trainings`}
                  </b>
                  {scores.length > 1 && (
                    <>
                      {' · score '}
                      <select aria-label="Score" value={shownScore} onChange={(e) => setScore(e.target.value)}>
                        {scores.map((s) => (
                          <option key={s}>{s}</option>
                        ))}
                      </select>
                    </>
                  )}
                </p>
                <SettingsComparison axes={fixed.axes} runs={finished} score={shownScore} higherIsBetter={!lower_is_better_name(shownScore)} />
                {savedPath && <div className="muted mono">{savedPath}</div>}
              </div>
            )}
            {result && (
              <div className="train-result">
                <p>
                  <b>{result.stopped ? 'Stopped; the result so far is saved.' : 'Done.'}</b> {duration_text(result.seconds)}.
                </p>
                {result.summary && Object.keys(result.summary).length > 0 && (
                  <table className="train-classes">
                    <tbody>
                      {Object.entries(result.summary).map(([k, v]) => (
                        <tr key={k}>
                          <td>{k}</td>
                          <td>{typeof v === 'number' ? recipe_number_text(v) : typeof v === 'string' ? v : JSON.stringify(v)}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                )}
                <div className="muted mono">{result.dir}</div>
              </div>
            )}
            {run && run.log.length > 0 && (
              <details className="recipe-log">
                <summary>{`Script output (${run.log.length} lines)`}</summary>
                <pre>{run.log.join('\n')}</pre>
              </details>
            )}
          </div>
        </div>
        <div className="dialog-actions">
          <button type="button" className="ghost" disabled={running} onClick={p.close}>
            Close
          </button>
          {running && (
            <button
              type="button"
              disabled={run?.stopping === true}
              title={fixed && fixed.combinations.length > 1 && current !== null ? 'Stops this training (keeping its result) and skips the rest' : undefined}
              onClick={stop}
            >
              Stop
            </button>
          )}
          {!running && comparing && (
            <button type="button" disabled={count === 0 || form.out.trim() === '' || missing} onClick={() => void runComparison()}>
              {count > 0 ? `Run ${count} trainings` : 'Run'}
            </button>
          )}
          {!running && !comparing && (
            <button type="button" disabled={!recipe || form.out.trim() === '' || missing} onClick={() => void runOnce()}>
              {result ? 'Run again' : downloadNote ? `Download (${env!.download_gb} GB) and run` : 'Run'}
            </button>
          )}
          {!running && result && recipe?.produces && producesKind && (
            <button type="button" onClick={() => p.addBlock(recipe.produces!.node, recipe.produces!.param ?? 'model', result.model_param)}>
              {`Add ${producesKind.title} to the graph`}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
