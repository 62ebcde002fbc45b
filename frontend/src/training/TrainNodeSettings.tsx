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

/** The recipe and its settings of a Train Model block. */
export function TrainNodeSettings(p: TrainNodeSettingsProps) {
  const client = api();
  const [recipes, setRecipes] = useState<Recipe[] | null>(null);
  const [error, setError] = useState<string | null>(null);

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
  }, [client, p.projectPath]);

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
