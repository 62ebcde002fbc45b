import { useEffect, useState, type ReactNode } from 'react';
import type { NodeSpec } from '../client/types';
import { ModelInstallButton } from './ModelInstallButton';
import { is_installed, type ModelChoice } from './records';
import { useModelState, useModelStore } from './store';

export interface Recipe {
  id: string;
  name: string;
  description?: string;
  produces?: { node?: string; param?: string } | null;
}

export interface ModelPanelProps {
  /** The block kind's descriptor; it names the model parameter. */
  spec: NodeSpec;
  /** The model parameter's value (else its default) as text. */
  value: string;
  /** Why the block cannot run its model; none while the graph runs. */
  problem: string | undefined;
  /** An edge reaches the block's `model` input. */
  wired: boolean;
  projectPath: string | null;
  pick: (value: string) => void;
  addTrainer: (recipe: string) => void;
  /** Opens the recipe dialog on a recipe; the button shows only when the editor has the dialog. */
  openRecipeDialog?: (recipe: string | undefined) => void;
  /** Draws training curves; the fold-out shows only when the editor has a chart. */
  curvesChart?: (curves: unknown) => ReactNode;
}

/** The inspector's section for a block that runs a model: what it has, what fits, how to get one. */
export function ModelPanel(p: ModelPanelProps) {
  const store = useModelStore();
  const state = useModelState(store);
  const client = store.client;
  const kind = p.spec.kind;
  const source = p.spec.model?.source;
  const [choices, setChoices] = useState<ModelChoice[]>([]);
  const [curves, setCurves] = useState<unknown>(null);
  const [recipes, setRecipes] = useState<Recipe[]>([]);

  // The installed catalog models: a change (an install or a removal) can change what fits.
  const installedKey = (state.catalog?.models ?? [])
    .filter(is_installed)
    .map((m) => m.id)
    .sort()
    .join('\n');

  useEffect(() => {
    let wanted = true;
    client.models_list(kind, p.projectPath).then(
      (list) => wanted && setChoices(Array.isArray(list) ? (list as ModelChoice[]) : []),
      () => wanted && setChoices([]),
    );
    return () => {
      wanted = false;
    };
  }, [client, kind, p.projectPath, p.problem, installedKey]);

  const withCurves = !p.problem && p.curvesChart !== undefined;
  useEffect(() => {
    setCurves(null);
    if (!withCurves) return;
    let wanted = true;
    client.training_curves(p.value, p.projectPath).then(
      (reply) => wanted && setCurves(reply ?? null),
      () => {},
    );
    return () => {
      wanted = false;
    };
  }, [client, withCurves, p.value, p.projectPath]);

  useEffect(() => {
    setRecipes([]);
    if (source !== 'recipe') return;
    let wanted = true;
    client.recipes_list(p.projectPath).then(
      (reply) => {
        const list = (reply as { recipes?: unknown } | null)?.recipes;
        if (wanted) setRecipes(Array.isArray(list) ? (list as Recipe[]) : []);
      },
      () => {},
    );
    return () => {
      wanted = false;
    };
  }, [client, source, p.projectPath]);

  if (p.wired) {
    return (
      <section className="model-panel">
        <p className="muted">Gets its model from the wired Train Model block when training finishes; the Model setting is not used.</p>
      </section>
    );
  }

  const current = choices.find((c) => c.value === p.value);
  const ownRecipes = recipes.filter((r) => r.produces?.node === kind);
  const downloads = (state.catalog?.models ?? []).filter((m) => m.block === kind && (p.problem || !is_installed(m)));
  const param = p.spec.params.find((ps) => ps.key === p.spec.model?.param);
  const builtin = typeof param?.default === 'string' ? param.default : undefined;

  return (
    <section className="model-panel">
      {p.problem ? (
        <p className="model-problem">⚠ {p.problem}</p>
      ) : (
        current && (
          <p className="model-ok">
            ✓ {current.label}
            {current.detail && ` · ${current.detail}`}
          </p>
        )
      )}
      {withCurves && curves !== null && typeof curves === 'object' && (
        <details>
          <summary>📈 How it trained</summary>
          {p.curvesChart!(curves)}
        </details>
      )}
      {choices.length > 0 && (
        <div className="field">
          <label htmlFor={`models-found-${kind}`}>Models found</label>
          <select id={`models-found-${kind}`} value={current ? current.value : ''} onChange={(e) => e.target.value && p.pick(e.target.value)}>
            {!current && (
              <option value="" disabled>
                Choose one of {choices.length}…
              </option>
            )}
            {choices.map((c) => (
              <option key={c.value} value={c.value} title={c.detail}>
                {c.value} — {c.label}
              </option>
            ))}
          </select>
        </div>
      )}
      {source === 'recipe' && (
        <div className="inspector-actions">
          {ownRecipes.map((r) => (
            <button key={r.id} type="button" className={p.problem ? 'small' : 'ghost small'} title={r.description} onClick={() => p.addTrainer(r.id)}>
              + Train it here: {r.name}
            </button>
          ))}
          {p.openRecipeDialog && (
            <button type="button" className="ghost small" title="Train from folders, or compare settings" onClick={() => p.openRecipeDialog!(ownRecipes[0]?.id)}>
              ⚗ Train dialog
            </button>
          )}
        </div>
      )}
      {source === 'dataset' && p.problem && (
        <p className="muted">Collect good pictures with a Collect Dataset block, then ▦ Browse pictures → Train, and add the block it offers.</p>
      )}
      {source === 'shipped' && p.problem && builtin !== undefined && builtin !== p.value && downloads.length === 0 && (
        <div className="inspector-actions">
          <button type="button" className="small" onClick={() => p.pick(builtin)}>
            Use the built-in model
          </button>
        </div>
      )}
      {downloads.map((m) => (
        <div key={m.id} className="model-downloads">
          <div>
            <b>{m.title}</b>
            <span className="muted"> · {m.description}</span>
          </div>
          {is_installed(m) ? (
            p.value !== `models/${m.id}` && (
              <button type="button" className="ghost small" onClick={() => p.pick(`models/${m.id}`)}>
                Use it
              </button>
            )
          ) : (
            <ModelInstallButton entry={m} primary={p.problem !== undefined} onInstalled={p.pick} />
          )}
        </div>
      ))}
    </section>
  );
}
