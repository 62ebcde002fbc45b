import { install_stage_text, is_published, model_size_text, NOT_DOWNLOADABLE, type CatalogModel } from './records';
import { useModelState, useModelStore } from './store';

interface Props {
  entry: CatalogModel;
  primary: boolean;
  /** Gets the installed model's path. */
  onInstalled?: (path: string) => void;
}

/** Install or update one catalog model; while it installs, its progress and "Stop". */
export function ModelInstallButton({ entry, primary, onInstalled }: Props) {
  const store = useModelStore();
  const state = useModelState(store);
  const failed = state.failed[entry.id];

  if (entry.id in state.installing) {
    const progress = state.installing[entry.id];
    return (
      <div className="model-install">
        {progress && progress.total > 0 ? <progress value={progress.done} max={progress.total} /> : <progress />}
        <span className="muted">{install_stage_text(progress)}</span>
        <button type="button" className="ghost small" onClick={() => void store.client.cancel_model_install(entry.id).catch(() => {})}>
          Stop
        </button>
      </div>
    );
  }

  // An install the back end can only refuse is not offered.
  if (!is_published(entry)) return <p className="muted">{NOT_DOWNLOADABLE}</p>;
  const size = model_size_text(entry.size);
  const install = async () => {
    const path = await store.install(entry.id);
    if (path !== undefined) onInstalled?.(path);
  };
  return (
    <div>
      <button
        type="button"
        className={primary ? 'small nowrap' : 'ghost small nowrap'}
        title={`Download ${size} and install`}
        onClick={() => void install()}
      >
        {entry.update ? 'Update' : '⬇ Install'} · {size}
      </button>
      {failed && <p className="error-text">{failed}</p>}
    </div>
  );
}
