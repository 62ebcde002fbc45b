import { useEffect, useState } from 'react';
import { api } from '../client/client';
import type { Registry } from '../client/types';
import { ParamField } from '../params/ParamField';
import { effective_settings, type Recipe } from './recipe';

/** The block's `settings` text as an object; anything else counts as no settings. */
export function block_settings(text: unknown): Record<string, unknown> {
  if (typeof text !== 'string') return {};
  try {
    const v = JSON.parse(text);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** Settings that a connected input supplies are not edited here. */
export function replaced_keys(recipe: Recipe): Set<string> {
  const out = new Set<string>();
  for (const input of Object.values(recipe.inputs ?? {})) {
    const r = input.replaces;
    for (const k of Array.isArray(r) ? r : r ? [r] : []) out.add(k);
  }
  return out;
}

export interface TrainNodeSettingsProps {
  params: Record<string, unknown>;
  projectPath: string | null;
  registry: Registry;
  setMany: (values: Record<string, unknown>) => void;
  addBlock: (kind: string, key: string, value: string) => void;
}

/** A project's own script runs only once the user has confirmed its folder as it is now. */
function ScriptConfirmation(p: { recipe: Recipe; confirm: () => Promise<unknown>; confirmed: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const script = p.recipe.dir && p.recipe.script ? `${p.recipe.dir}/${p.recipe.script}` : (p.recipe.script ?? p.recipe.id);
  const confirm = async () => {
    setBusy(true);
    setError(null);
    try {
      await p.confirm();
      p.confirmed();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="script-confirmation" role="group" aria-label="Confirm the recipe script">
      <p>
        This recipe runs the project’s own code: <span className="mono">{script}</span> and every file of its folder{' '}
        <span className="mono">{p.recipe.dir ?? ''}</span>. It runs only once you confirm them as they are now; a change to any of them asks again.
      </p>
      {error && <p className="error-text">{error}</p>}
      <div className="inspector-actions">
        <button type="button" disabled={busy} onClick={() => void confirm()}>
          Confirm and allow this script to run
        </button>
      </div>
    </div>
  );
}

/** The recipe and its settings of a Train Model block. */
export function TrainNodeSettings(p: TrainNodeSettingsProps) {
  const client = api();
  const [recipes, setRecipes] = useState<Recipe[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [listed, setListed] = useState(0);

  useEffect(() => {
    let wanted = true;
    client.recipes_list(p.projectPath).then(
      (r) => {
        if (!wanted) return;
        setRecipes((r as { recipes: Recipe[] }).recipes ?? []);
        setError(null);
      },
      (e: Error) => wanted && setError(e.message),
    );
    return () => {
      wanted = false;
    };
  }, [client, p.projectPath, listed]);

  const id = typeof p.params.recipe === 'string' ? p.params.recipe : String(p.params.recipe ?? 'boundary-segmentation');
  const recipe = recipes?.find((r) => r.id === id);
  const own = block_settings(p.params.settings);
  const effective = recipe ? effective_settings(recipe, own) : {};
  const replaced = recipe ? replaced_keys(recipe) : new Set<string>();
  const produces = recipe?.produces ? p.registry[recipe.produces.node] : undefined;

  return (
    <div className="train-node-settings">
      {error && <p className="error-text">{error}</p>}
      <label className="field">
        Recipe
        <select value={id} onChange={(e) => p.setMany({ recipe: e.target.value, settings: '{}' })}>
          {!recipe && <option value={id}>{recipes ? `${id} (not found)` : id}</option>}
          {recipes?.map((r) => (
            <option key={r.id} value={r.id}>
              {r.name}
            </option>
          ))}
        </select>
      </label>
      {recipe && <p className="muted">{recipe.description}</p>}
      {recipe?.confirmed === false && (
        <ScriptConfirmation
          recipe={recipe}
          confirm={() => client.confirm_recipe_script(recipe.id, p.projectPath)}
          confirmed={() => setListed((n) => n + 1)}
        />
      )}
      {recipe && Object.keys(recipe.inputs ?? {}).length > 0 && (
        <>
          <div>Connect</div>
          <ul className="train-inputs">
            {Object.entries(recipe.inputs).map(([port, input]) => (
              <li key={port}>
                <span className="mono">{port}</span>
                {' ← '}
                {input.label}
                {input.required ? '' : ' (optional)'}
              </li>
            ))}
          </ul>
        </>
      )}
      {recipe?.params
        .filter((spec) => !replaced.has(spec.key))
        .map((spec) => (
          <ParamField
            key={spec.key}
            spec={spec}
            value={effective[spec.key]}
            siblings={effective}
            projectPath={p.projectPath}
            onChange={(v) => p.setMany({ settings: JSON.stringify({ ...own, [spec.key]: v }) })}
          />
        ))}
      {recipe?.produces && produces && (
        <div className="inspector-actions">
          <button
            type="button"
            className="ghost"
            title="Adds a block that runs the model this node trains (after the run finishes)"
            onClick={() => p.addBlock(recipe.produces!.node, recipe.produces!.param ?? 'model', String(p.params.out ?? ''))}
          >
            {`+ Add ${produces.title} for the result`}
          </button>
        </div>
      )}
    </div>
  );
}
