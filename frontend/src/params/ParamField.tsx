import { useState, type ReactNode } from 'react';
import { api } from '../client/client';
import { useRunState } from '../client/contexts';
import { parent_folder } from '../client/display';
import type { ParamSpec } from '../client/types';
import { useWindowServices } from '../client/useWindowServices';
import { choose_files, choose_path, PICTURE_EXTENSIONS } from './choose';
import { FolderPreview } from './FolderPreview';
import { AugmentEditor } from '../training/AugmentEditor';
import {
  is_changed,
  models_flag,
  number_input_value,
  picked_count_text,
  picked_files,
  picked_names,
  reset_tooltip,
  shown_value,
} from './values';

export interface ParamFieldProps {
  spec: ParamSpec;
  value: unknown;
  onChange: (value: unknown) => void;
  /** Opens the shape editor; given for shape parameters in the shell only. */
  onDraw?: () => void;
  siblings?: Record<string, unknown>;
  setMany?: (values: Record<string, unknown>) => void;
  projectPath: string | null;
  /** A folder preview below the field; "subfolders" for a block that reads the folder's layout. */
  showPictures?: boolean | 'subfolders';
}

// Without the window there is no dialog to click in: the names are typed.
const TYPED_FILES_HELP = 'Names of single images, one per line; empty = every image in the folder. Names are relative to the folder';

const text_of = (v: unknown) => (v === undefined || v === null ? '' : typeof v === 'string' ? v : String(v));

/** One parameter of a block, with the control its type asks for. */
export function ParamField({ spec, value, onChange, onDraw, siblings, setMany, projectPath, showPictures }: ParamFieldProps) {
  const client = api();
  const run = useRunState();
  const [draft, setDraft] = useState<string | null>(null);
  const shown = shown_value(spec, value);
  const changed = is_changed(spec, value);
  const inShell = client.inShell;
  // Dialogs need the window; the folder preview only the back end.
  const windowed = useWindowServices(client);

  const reset = (e: React.MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    setDraft(null);
    onChange(structuredClone(spec.default));
  };

  const marker = changed && (
    <span className="param-changed" title="Changed from the default">
      ●
    </span>
  );
  const hot = run.running && spec.hot === true && (
    <span className="hot-mark" title="Applies to the running graph straight away">
      {' ⚡'}
    </span>
  );
  const resetButton = changed && (
    <button type="button" className="param-reset" title={reset_tooltip(spec)} onMouseDown={(e) => e.preventDefault()} onClick={reset}>
      ↺
    </button>
  );
  const labelRow = (withHot = true) => (
    <span className="field-inline">
      {marker}
      <span>{spec.label}</span>
      {withHot && hot}
      {resetButton}
    </span>
  );
  const help = spec.help ? <span className="small muted">{spec.help}</span> : null;

  const chooser = (options: { directory?: boolean; save?: boolean; extensions?: readonly string[]; models?: boolean }, label = 'Browse…') =>
    windowed && (
      <button
        type="button"
        className="ghost small"
        title={options.directory ? 'Choose a folder' : options.save ? 'Choose where to save' : 'Choose a file'}
        onClick={async (e) => {
          e.preventDefault();
          const path = await choose_path(client, { ...options, value: text_of(shown), projectPath });
          if (path !== undefined) onChange(path);
        }}
      >
        {label}
      </button>
    );

  // Every control carries its label as its name: a label element names only its first control,
  // which is the ↺ button once the value is changed, and some fields are no label at all.
  const wrap = (control: ReactNode) => (
    <label className="field">
      {labelRow()}
      {control}
      {help}
    </label>
  );

  switch (spec.type) {
    case 'select':
      return wrap(
        <select aria-label={spec.label} value={text_of(shown)} onChange={(e) => onChange(e.target.value)}>
          {(spec.options ?? []).map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
        </select>,
      );
    case 'number':
    case 'integer': {
      const integer = spec.type === 'integer';
      return wrap(
        <input
          type="number"
          aria-label={spec.label}
          min={spec.min ?? undefined}
          max={spec.max ?? undefined}
          step={integer ? 1 : spec.step ?? 'any'}
          value={draft ?? text_of(shown)}
          onChange={(e) => {
            setDraft(e.target.value);
            const n = number_input_value(e.target.value, integer);
            if (n !== undefined) onChange(n);
          }}
          onBlur={() => setDraft(null)}
        />,
      );
    }
    case 'bool':
      return (
        <label className="field field-inline" title={spec.help}>
          <input type="checkbox" checked={shown === true} onChange={(e) => onChange(e.target.checked)} />
          {marker}
          <span>{spec.label}</span>
          {hot}
          {resetButton}
        </label>
      );
    case 'path': {
      const directory = spec.directory === true;
      const control = (
        <span className="path-field">
          <input
            className="mono"
            aria-label={spec.label}
            value={text_of(shown)}
            placeholder={directory ? 'folder' : 'file'}
            spellCheck={false}
            onChange={(e) => onChange(e.target.value)}
          />
          {chooser({ directory, save: spec.save === true, extensions: spec.extensions, models: models_flag(spec) })}
          {showPictures && windowed && (
            <button
              type="button"
              className="ghost small"
              title="Choose by picking one picture in the folder (the folder picker can't show pictures)"
              onClick={async () => {
                const path = await choose_path(client, { extensions: PICTURE_EXTENSIONS, value: text_of(shown), projectPath });
                const folder = parent_folder(path);
                if (folder !== undefined) onChange(folder);
              }}
            >
              Picture…
            </button>
          )}
        </span>
      );
      if (!showPictures) return wrap(control);
      return (
        <div className="field">
          {labelRow()}
          {control}
          {inShell && <FolderPreview folder={text_of(shown)} projectPath={projectPath} onPick={(v) => onChange(v)} layout={showPictures === 'subfolders'} />}
          {help}
        </div>
      );
    }
    case 'files': {
      const names = picked_names(shown);
      const folder = text_of(siblings?.folder);
      return (
        <div className="field">
          {labelRow()}
          <span className="field-inline">
            <span className="file-list-count">{picked_count_text(names.length)}</span>
            {windowed && (
              <button
                type="button"
                className="ghost small"
                title="Pick images (Shift- or Ctrl-click for several)"
                onClick={async () => {
                  const paths = await choose_files(client, folder, projectPath, spec.extensions);
                  if (paths.length === 0) return;
                  const picked = picked_files(paths);
                  if (setMany && picked.folder !== '') setMany({ folder: picked.folder, [spec.key]: picked.files });
                  else onChange(picked.files);
                }}
              >
                Choose…
              </button>
            )}
            {names.length > 0 && (
              <button type="button" className="ghost small" title="Use every image in the folder again" onClick={() => onChange('')}>
                Clear
              </button>
            )}
          </span>
          {windowed && names.length > 0 && (
            <span className="file-list-names mono" title={names.join('\n')}>
              {names.slice(0, 6).join(', ')}
              {names.length > 6 ? ` … +${names.length - 6}` : ''}
            </span>
          )}
          {!windowed && (
            <textarea
              className="file-list-typed mono"
              aria-label={spec.label}
              rows={3}
              value={text_of(shown)}
              placeholder="every image; or names, one per line"
              spellCheck={false}
              onChange={(e) => onChange(e.target.value)}
            />
          )}
          {windowed ? help : <span className="small muted">{TYPED_FILES_HELP}</span>}
        </div>
      );
    }
    case 'augment':
      return (
        <div className="field">
          {labelRow(false)}
          <AugmentEditor value={text_of(shown)} onChange={(t) => onChange(t)} copies={(spec as { copies?: unknown }).copies === true} projectPath={projectPath} />
          {help}
        </div>
      );
    case 'shape':
      return wrap(
        <span className="shape-field">
          <input className="mono" aria-label={spec.label} value={text_of(shown)} spellCheck={false} onChange={(e) => onChange(e.target.value)} />
          {onDraw && (
            <button
              type="button"
              className="ghost small"
              title={spec.shape === 'line' ? 'Draw the line on a picture from the camera' : 'Draw the zone on a picture from the camera'}
              onClick={(e) => {
                e.preventDefault();
                onDraw();
              }}
            >
              ✎ Draw
            </button>
          )}
        </span>,
      );
    default: {
      const extensions = spec.files ?? [];
      return wrap(
        <span className="path-field">
          <input aria-label={spec.label} value={text_of(shown)} placeholder={spec.placeholder} onChange={(e) => onChange(e.target.value)} />
          {extensions.length > 0 && chooser({ extensions })}
        </span>,
      );
    }
  }
}
