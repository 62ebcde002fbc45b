import type { Direction } from '../client/contexts';
import { file_name } from '../client/display';

interface Props {
  inShell: boolean;
  running: boolean;
  showApply: boolean;
  canUndo: boolean;
  canRedo: boolean;
  direction: Direction;
  path: string | null;
  dirty: boolean;
  onRun: () => void;
  onStop: () => void;
  onApply: () => void;
  onValidate: () => void;
  onNew: () => void;
  onOpen: () => void;
  onSave: () => void;
  onJson: () => void;
  onUndo: () => void;
  onRedo: () => void;
  onDirection: (d: Direction) => void;
  canTidy: boolean;
  onTidy: () => void;
  onExport: () => void;
  onAddNote: () => void;
  onModels?: () => void;
  onTrain?: () => void;
  system?: React.ReactNode;
  status: React.ReactNode;
}

const DIRECTIONS: [Direction, string, string][] = [
  ['LR', '→', 'Left to right'],
  ['TB', '↓', 'Top to bottom'],
  ['BT', '↑', 'Bottom to top'],
];

export function TopBar(p: Props) {
  return (
    <header className="topbar">
      <div className="brand">
        <span className="brand-mark">◆</span> ZORQ <span className="brand-sub">Studio</span>
      </div>
      <div className="topbar-actions">
        {p.running ? (
          <button type="button" className="stop" onClick={p.onStop}>
            ■ Stop
          </button>
        ) : (
          <button
            type="button"
            className="run"
            onClick={p.onRun}
            disabled={!p.inShell}
            title={p.inShell ? undefined : 'Running graphs needs the desktop app'}
          >
            ▶ Run
          </button>
        )}
        {p.showApply && (
          <button
            type="button"
            className="apply"
            onClick={p.onApply}
            aria-label="↻ Apply changes"
            title="Some changes (models, sources, connections…) only apply when the graph restarts. Settings marked ⚡ already apply while it runs."
          >
            ↻ Apply<span className="apply-more"> changes</span>
          </button>
        )}
        <button type="button" className="ghost" onClick={p.onValidate}>
          Validate
        </button>
        <span className="sep" />
        <button type="button" className="ghost" onClick={p.onNew} title="New (Ctrl+N)">
          New
        </button>
        <button type="button" className="ghost" onClick={p.onOpen} title="Open (Ctrl+O)">
          Open
        </button>
        <button type="button" className="ghost" onClick={p.onSave} title="Save (Ctrl+S) · Save as (Ctrl+Shift+S)">
          Save
        </button>
        <button type="button" className="ghost" onClick={p.onJson} title="View or paste graph JSON">
          {'{ }'}
        </button>
        <span className="sep" />
        <button type="button" className="ghost icon" onClick={p.onUndo} disabled={!p.canUndo} title="Undo (Ctrl+Z)">
          ↶
        </button>
        <button type="button" className="ghost icon" onClick={p.onRedo} disabled={!p.canRedo} title="Redo (Ctrl+Y)">
          ↷
        </button>
        <span className="sep" />
        <div className="flow-direction" role="group" aria-label="Flow direction" title="Which way the pipeline flows">
          {DIRECTIONS.map(([d, arrow, name]) => (
            <button
              key={d}
              type="button"
              className={`ghost small${p.direction === d ? ' active' : ''}`}
              aria-pressed={p.direction === d}
              title={`Flow: ${name}`}
              onClick={() => p.onDirection(d)}
            >
              {arrow}
            </button>
          ))}
        </div>
        <span className="sep" />
        <button
          type="button"
          className="ghost icon"
          aria-label="Tidy"
          title="Tidy: arrange the blocks along the flow, without overlaps (Ctrl+Z undoes it)"
          disabled={!p.canTidy}
          onClick={p.onTidy}
        >
          ⇶
        </button>
        <button type="button" className="ghost icon" aria-label="Add a note" title="Add a note to explain part of the graph" onClick={p.onAddNote}>
          ✎
        </button>
        <button
          type="button"
          className="ghost icon"
          aria-label="Export picture"
          title="Export: save the graph as a picture (PNG or SVG), for reports and slides"
          onClick={p.onExport}
        >
          ⤓
        </button>
        {p.inShell && p.onModels && (
          <>
            <span className="sep" />
            <button
              type="button"
              className="ghost"
              title="Models: download the ones your blocks need, remove the ones you don't"
              onClick={p.onModels}
            >
              ⬇ Models
            </button>
            {p.onTrain && (
              <button type="button" className="ghost" title="Train a model with a recipe, or compare settings" onClick={p.onTrain}>
                ⚗ Train
              </button>
            )}
          </>
        )}
      </div>
      <span className="file-name" title={p.path ?? 'Not saved yet'}>
        {p.path ? file_name(p.path) : 'Untitled'}
        {p.dirty && (
          <span className="dirty" title="Unsaved changes">
            {' •'}
          </span>
        )}
      </span>
      {p.system}
      {p.status}
    </header>
  );
}
