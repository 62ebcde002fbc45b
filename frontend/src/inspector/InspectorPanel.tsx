import { useState, type ReactNode } from 'react';
import { default_params } from '../client/catalog';
import { useRunState } from '../client/contexts';
import type { ParamSpec, Registry } from '../client/types';
import type { BlockItem, GroupRecord, NoteRecord, WireItem } from '../document/document';
import { KagglePicker } from '../datasets/KagglePicker';
import { ModelPanel } from '../models/ModelPanel';
import { read_curves } from '../training/curves';
import { TrainingCurvesChart } from '../training/TrainingCurvesChart';
import { TrainNodeSettings } from '../training/TrainNodeSettings';
import { GroupEditor } from '../notes/GroupEditor';
import { NoteEditor } from '../notes/NoteEditor';
import { ParamField } from '../params/ParamField';
import { is_changed } from '../params/values';

export interface InspectorProps {
  blocks: readonly BlockItem[];
  wires: readonly WireItem[];
  notes: readonly NoteRecord[];
  groups: readonly GroupRecord[];
  /** The note and group selection. */
  selectedItems: ReadonlySet<string>;
  registry: Registry;
  running: boolean;
  inShell: boolean;
  projectPath: string | null;
  pushError: string | undefined;
  setParams: (block: string, values: Record<string, unknown>) => void;
  drawShape: (block: string, spec: ParamSpec, value: string) => void;
  runUpToHere: (blocks: ReadonlySet<string>) => void;
  groupSelected: () => void;
  updateNote: (id: string, patch: Partial<Omit<NoteRecord, 'id'>>) => void;
  deleteNote: (id: string) => void;
  updateGroup: (id: string, patch: Partial<Omit<GroupRecord, 'id'>>) => void;
  ungroup: (id: string) => void;
  saveChain: (id: string) => void;
  runGroup: (id: string) => void;
  /** Opens the camera finder (a Many Cameras block, in the shell). */
  findCameras?: () => void;
  /** A block that uses what a Train Model block trains, placed beside it. */
  addResultBlock?: (train: string, kind: string, key: string, value: string) => void;
  /** The recipe dialog, with a recipe chosen (from the model panel). */
  openRecipeDialog?: (recipe: string | undefined) => void;
  /** "⚙ Train a classifier…": classifier training for a Classify block (in the shell). */
  trainClassifier?: (block: string) => void;
  /** "⚙ Train from a folder…": folder training for an Anomaly Detection block (in the shell). */
  trainFromFolder?: (block: string) => void;
  /** Opens the dataset browser on a folder (a Collect Dataset block, in the shell). */
  browseDataset?: (block: string, folder: string) => void;
  /** "▤ Results": the results dialog of an evaluation block (in the shell). */
  openResults?: (block: string) => void;
  /** "▤ Station view": the day at a glance of an Inspection Log block (in the shell). */
  openStation?: (block: string, folder: string) => void;
  /** The picture map of a classifier's picture folder (in the shell). */
  openPictureMap?: (folder: string) => void;
  /** "+ Train it here": a Train Model block for the recipe, wired to the block. */
  addTrainer?: (block: string, recipe: string) => void;
}

/** A picture folder with a subfolder per class, drawn as a map of its pictures. */
function PictureMapOpener({ open }: { open: (folder: string) => void }) {
  const [folder, setFolder] = useState('');
  return (
    <div className="inspector-actions">
      <input aria-label="Picture folder" placeholder="Picture folder (a subfolder per class)" value={folder} onChange={(e) => setFolder(e.target.value)} />
      <button type="button" className="ghost" disabled={folder.trim() === ''} onClick={() => open(folder.trim())}>
        ◎ Map of the pictures
      </button>
    </div>
  );
}

const KEYS: [string, ReactNode][] = [
  [
    'Add node',
    <>
      Right-click · double-click · <kbd>Space</kbd>
    </>,
  ],
  [
    'Search',
    <>
      <kbd>Ctrl</kbd> + <kbd>K</kbd>
    </>,
  ],
  [
    'Undo / redo',
    <>
      <kbd>Ctrl</kbd> + <kbd>Z</kbd> / <kbd>Ctrl</kbd> + <kbd>Y</kbd>
    </>,
  ],
  [
    'Copy / paste',
    <>
      <kbd>Ctrl</kbd> + <kbd>C</kbd> / <kbd>Ctrl</kbd> + <kbd>V</kbd>
    </>,
  ],
  [
    'Duplicate',
    <>
      <kbd>Ctrl</kbd> + <kbd>D</kbd>
    </>,
  ],
  ['Delete', <kbd key="del">Del</kbd>],
  [
    'Save / open',
    <>
      <kbd>Ctrl</kbd> + <kbd>S</kbd> / <kbd>Ctrl</kbd> + <kbd>O</kbd>
    </>,
  ],
  [
    'Multi-select',
    <>
      <kbd>Shift</kbd>-drag or <kbd>Ctrl</kbd>-click
    </>,
  ],
];

function BlockView({ block, p }: { block: BlockItem; p: InspectorProps }) {
  const spec = p.registry[block.data.kind];
  const params = spec?.params ?? [];
  const values = block.data.params;
  const siblings = { ...default_params(p.registry, block.data.kind), ...values };
  const setMany = (patch: Record<string, unknown>) => p.setParams(block.id, patch);
  const changed = params.filter((ps) => is_changed(ps, values[ps.key]));
  const fedByWire = p.wires.some((w) => w.target === block.id);
  const run = useRunState();
  const model = spec?.model;
  const modelValue = model ? (values[model.param] ?? params.find((ps) => ps.key === model.param)?.default) : undefined;

  return (
    <div>
      <h2>{spec ? spec.title : block.data.kind}</h2>
      <div className="muted mono">
        {block.id} · {block.data.kind}
      </div>
      {spec?.description && <p className="muted">{spec.description}</p>}
      {!p.running && p.inShell && fedByWire && (
        <div className="inspector-actions">
          <button
            type="button"
            className="run"
            title="Runs only this block and the blocks feeding it, with its 👁 on; nothing after it (or on other branches) runs"
            onClick={() => p.runUpToHere(new Set([block.id]))}
          >
            ▶ Run up to here
          </button>
        </div>
      )}
      {p.inShell && block.data.kind === 'ai.train' && (
        <TrainNodeSettings
          params={siblings}
          projectPath={p.projectPath}
          registry={p.registry}
          setMany={setMany}
          addBlock={(kind, key, value) => p.addResultBlock?.(block.id, kind, key, value)}
        />
      )}
      {params.filter((ps) => !(p.inShell && block.data.kind === 'ai.train' && (ps.key === 'recipe' || ps.key === 'settings'))).map((ps) => (
        <ParamField
          key={ps.key}
          spec={ps}
          value={values[ps.key]}
          onChange={(v) => setMany({ [ps.key]: v })}
          siblings={siblings}
          setMany={setMany}
          projectPath={p.projectPath}
          showPictures={
            ps.type === 'path' && ps.directory === true && block.data.kind.startsWith('source.')
              ? block.data.kind === 'source.dataset' ? 'subfolders' : true
              : false
          }
          onDraw={
            ps.type === 'shape' && p.inShell
              ? () => {
                  const v = values[ps.key] ?? ps.default;
                  p.drawShape(block.id, ps, typeof v === 'string' ? v : String(v ?? ''));
                }
              : undefined
          }
        />
      ))}
      {params.length === 0 && <p className="muted">No parameters.</p>}
      {p.inShell && spec && model && (
        <ModelPanel
          spec={spec}
          value={modelValue === undefined || modelValue === null ? '' : String(modelValue)}
          problem={p.running ? undefined : run.modelProblems[block.id]}
          wired={p.wires.some((w) => w.target === block.id && w.targetHandle === 'model')}
          projectPath={p.projectPath}
          pick={(v) => setMany({ [model.param]: v })}
          addTrainer={(recipe) => p.addTrainer?.(block.id, recipe)}
          openRecipeDialog={p.openRecipeDialog}
          curvesChart={(c) => <TrainingCurvesChart curves={read_curves(c)} live={false} />}
        />
      )}
      {changed.length > 1 && (
        <div className="inspector-actions">
          <button
            type="button"
            className="ghost"
            title={`Back to the defaults: ${changed.map((ps) => ps.label).join(', ')}`}
            onClick={() => setMany(Object.fromEntries(changed.map((ps) => [ps.key, structuredClone(ps.default)])))}
          >
            ↺ Reset {changed.length} changed settings
          </button>
        </div>
      )}
      {p.running && params.some((ps) => ps.hot) && (
        <p className="muted hot-hint">⚡ settings change the running graph straight away; the others apply with ↻ Apply changes.</p>
      )}
      {p.pushError && <p className="error-text">{p.pushError}</p>}
      {p.inShell && p.openResults && (block.data.kind === 'logic.evaluate' || block.data.kind === 'logic.evaluate_detections') && (
        <div className="inspector-actions">
          <button type="button" className="ghost" onClick={() => p.openResults?.(block.id)}>
            ▤ Results
          </button>
        </div>
      )}
      {p.inShell && block.data.kind === 'out.inspection' && p.openStation && (
        <div className="inspector-actions">
          <button
            type="button"
            className="ghost"
            onClick={() => {
              const folder = values.folder ?? params.find((ps) => ps.key === 'folder')?.default ?? 'inspection';
              p.openStation!(block.id, String(folder) || 'inspection');
            }}
          >
            ▤ Station view
          </button>
        </div>
      )}
      {p.inShell && block.data.kind === 'ai.classify' && p.openPictureMap && <PictureMapOpener open={p.openPictureMap} />}
      {p.inShell && block.data.kind === 'source.kaggle' && (
        <KagglePicker value={String(values.dataset ?? '')} pick={(dataset, version) => setMany({ dataset, version })} />
      )}
      {p.inShell && block.data.kind === 'ai.classify' && p.trainClassifier && (
        <div className="inspector-actions">
          <button type="button" className="ghost" onClick={() => p.trainClassifier!(block.id)}>
            ⚙ Train a classifier…
          </button>
        </div>
      )}
      {p.inShell && block.data.kind === 'ai.anomaly' && p.trainFromFolder && (
        <div className="inspector-actions">
          <button type="button" className="ghost" onClick={() => p.trainFromFolder!(block.id)}>
            ⚙ Train from a folder…
          </button>
        </div>
      )}
      {p.inShell && block.data.kind === 'source.cameras' && p.findCameras && (
        <div className="inspector-actions">
          <button type="button" className="ghost" onClick={p.findCameras}>
            ⌁ Find cameras on the network
          </button>
        </div>
      )}
      {p.inShell && block.data.kind === 'out.dataset' && p.browseDataset && (
        <div className="inspector-actions">
          <button
            type="button"
            className="ghost"
            onClick={() => {
              const folder = values.folder ?? params.find((ps) => ps.key === 'folder')?.default ?? '';
              p.browseDataset!(block.id, String(folder));
            }}
          >
            ▦ Browse pictures
          </button>
        </div>
      )}
    </div>
  );
}

/** The right-hand column: what belongs to the current selection. */
export function InspectorPanel(p: InspectorProps) {
  const chosen = p.blocks.filter((b) => b.selected);
  let content: ReactNode;
  const only = p.selectedItems.size === 1 ? [...p.selectedItems][0] : undefined;
  const note = only !== undefined ? p.notes.find((n) => n.id === only) : undefined;
  const group = only !== undefined ? p.groups.find((g) => g.id === only) : undefined;

  if ((note || group) && chosen.length !== 1) {
    if (note) {
      content = <NoteEditor note={note} onChange={(patch) => p.updateNote(note.id, patch)} onDelete={() => p.deleteNote(note.id)} />;
    } else if (group) {
      const inGroup = new Set(group.nodes);
      content = (
        <GroupEditor
          group={group}
          members={p.blocks.filter((b) => inGroup.has(b.id))}
          registry={p.registry}
          onRun={p.inShell && !p.running ? () => p.runGroup(group.id) : undefined}
          onChange={(patch) => p.updateGroup(group.id, patch)}
          onUngroup={() => p.ungroup(group.id)}
          onSaveChain={() => p.saveChain(group.id)}
        />
      );
    }
  } else if (chosen.length > 1) {
    content = (
      <div>
        <h2>{chosen.length} blocks selected</h2>
        <div className="inspector-actions">
          <button
            type="button"
            title="Frame them as one group you can name, collapse into one box and save for other projects (Ctrl+G)"
            onClick={p.groupSelected}
          >
            ▣ Group them
          </button>
        </div>
        <p className="muted">Ctrl+C copies them, Ctrl+D duplicates them, Delete removes them.</p>
      </div>
    );
  } else if (chosen.length === 1) {
    content = <BlockView block={chosen[0]} p={p} />;
  } else {
    content = (
      <div>
        <p className="muted">Select a node to edit its parameters.</p>
        <dl className="shortcuts">
          {KEYS.map(([term, keys]) => (
            <div key={term} style={{ display: 'contents' }}>
              <dt>{term}</dt>
              <dd>{keys}</dd>
            </div>
          ))}
        </dl>
      </div>
    );
  }
  return (
    <aside className="inspector" aria-label="Inspector">
      {content}
    </aside>
  );
}
