import { useEffect, useState } from 'react';
import { rejection_text } from '../client/client';
import { useEscape } from '../client/escape';
import { ModelImportDialog } from './ModelImportDialog';
import { ModelInstallButton } from './ModelInstallButton';
import { block_name, first7, is_installed, is_published, model_size_text, type CatalogModel, type LocalModel } from './records';
import { useModelState, useModelStore } from './store';

const INTRO =
  "ZORQ downloads models only when you need them, so the app stays small. Install the ones your blocks use; remove the ones you don't. Models you train yourself are kept in your projects and aren't listed here; models you import are.";

function catalog_line(m: CatalogModel): string {
  const head = `For the ${block_name(m.block)} block · ${m.license}`;
  if (is_installed(m)) return `${head} · installed (v${m.installed}, ${model_size_text(m.bytes)})`;
  if (is_published(m)) return `${head} · ${model_size_text(m.size)} download`;
  return `${head} · not published yet`;
}

function imported_line(m: LocalModel): string {
  let line = m.block ? `For the ${block_name(m.block)} block` : 'Not recognised by any block';
  const source = m.source as Record<string, unknown> | null | undefined;
  if (source && typeof source.huggingface === 'string') {
    line += ` · Hugging Face ${source.huggingface} @ ${first7(typeof source.revision === 'string' ? source.revision : '')}`;
  } else if (source && typeof source.file === 'string') {
    line += ` · from ${source.file}`;
  }
  return `${line} · licence ${m.license ?? 'not stated'} · ${model_size_text(m.bytes)}`;
}

/** Installs, updates and removes catalog models and lists imported ones. */
export function ModelsDialog({ onClose }: { onClose: () => void }) {
  const store = useModelStore();
  const state = useModelState(store);
  const [mode, setMode] = useState<'list' | 'hub' | 'file'>('list');
  const [asking, setAsking] = useState<string | undefined>();
  const [removeError, setRemoveError] = useState<string | undefined>();

  useEffect(() => {
    void store.refresh();
  }, [store]);
  // From an import view Escape goes back to the list, from the list it closes.
  useEscape(() => (mode === 'list' ? onClose() : setMode('list')));

  const remove = async (id: string) => {
    setAsking(undefined);
    setRemoveError(undefined);
    try {
      await store.client.uninstall_model(id);
    } catch (e) {
      setRemoveError(rejection_text(e));
    }
    void store.refresh(true);
  };

  const removeActions = (id: string, bytes: number) =>
    asking === id ? (
      <>
        <button type="button" className="danger small" onClick={() => void remove(id)}>
          Remove {model_size_text(bytes)}
        </button>
        <button type="button" className="ghost small" onClick={() => setAsking(undefined)}>
          Keep
        </button>
      </>
    ) : (
      <button type="button" className="ghost small" onClick={() => setAsking(id)}>
        Remove…
      </button>
    );

  const catalog = state.catalog;
  const installed = catalog ? [...catalog.models.filter(is_installed), ...catalog.imported] : [];
  const total = installed.reduce((sum, m) => sum + (m.bytes ?? 0), 0);

  let content;
  if (mode !== 'list') {
    content = <ModelImportDialog mode={mode} onBack={() => setMode('list')} />;
  } else {
    content = (
      <>
        <h2>Models</h2>
        <p className="muted">{INTRO}</p>
        {catalog && !catalog.online && <p className="warn-text">Offline: showing the models this version of ZORQ knows about.</p>}
        {state.error && <p className="error-text">{state.error}</p>}
        {!catalog && !state.error && <p className="muted">Looking…</p>}
        {catalog && (
          <div className="models-list">
            {catalog.models.map((m) => (
              <div key={m.id}>
                <div className="models-info">
                  <div>
                    <b>{m.title}</b> <span className="muted mono">{m.id}</span>
                  </div>
                  <div className="muted">{m.description}</div>
                  <small className="muted">{catalog_line(m)}</small>
                </div>
                <div className="models-actions">
                  {(!is_installed(m) || m.update) && <ModelInstallButton entry={m} primary={!is_installed(m)} />}
                  {is_installed(m) && removeActions(m.id, m.bytes)}
                </div>
              </div>
            ))}
          </div>
        )}
        {catalog && catalog.imported.length > 0 && (
          <>
            <h3 className="models-heading">Imported</h3>
            <div className="models-list">
              {catalog.imported.map((m) => (
                <div key={m.id}>
                  <div className="models-info">
                    <b>{m.title}</b>
                    <div className="muted mono">models/{m.id}</div>
                    <small className="muted">{imported_line(m)}</small>
                  </div>
                  <div className="models-actions">{removeActions(m.id, m.bytes)}</div>
                </div>
              ))}
            </div>
          </>
        )}
        {asking !== undefined && <p className="warn-text">Removing can't be undone; blocks that use it ask to install it again.</p>}
        {removeError && <p className="error-text">{removeError}</p>}
        <div className="models-import-actions dialog-actions">
          <button type="button" className="ghost" title="A model from the Hugging Face hub, by pasting its name" onClick={() => setMode('hub')}>
            + Add from Hugging Face…
          </button>
          <button type="button" className="ghost" title="An image classifier you exported to ONNX" onClick={() => setMode('file')}>
            + Import ONNX file…
          </button>
        </div>
        <div className="dialog-actions">
          <span className="muted spacer">
            {installed.length > 0 ? `${installed.length} installed · ${model_size_text(total)}` : 'None installed'}
          </span>
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
      </>
    );
  }

  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog models-dialog" role="dialog" aria-label="Models">
        {content}
      </div>
    </div>
  );
}
