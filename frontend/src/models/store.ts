// The model catalog with the installs in progress: one per editor window, shared by every view
// that shows models, so an install looks the same in the Models dialog and in every model panel.
import { createContext, useContext, useSyncExternalStore } from 'react';
import { api, rejection_text, type ApiClient } from '../client/client';
import type { CatalogView, InstallProgress } from './records';

export interface ModelStoreState {
  catalog?: CatalogView;
  error?: string;
  /** Model id → the last progress payload; null until the first one arrives. */
  installing: Readonly<Record<string, InstallProgress | null>>;
  /** Model id → the error of its last failed install; empty while a new attempt runs. */
  failed: Readonly<Record<string, string>>;
  /** Counts the installs, removals and imports that ended, so model checks can be made again. */
  changes: number;
}

export class ModelCatalogStore {
  private state: ModelStoreState = { installing: {}, failed: {}, changes: 0 };
  private readonly views = new Set<() => void>();
  private reading: Promise<void> | undefined;
  private readAgain = false;

  /** The client every model view calls its commands through. */
  constructor(readonly client: ApiClient) {}

  get snapshot(): ModelStoreState {
    return this.state;
  }

  private change(patch: Partial<ModelStoreState>): void {
    // A new object every time: a view always sees one consistent state.
    this.state = { ...this.state, ...patch };
    for (const view of [...this.views]) view();
  }

  subscribe = (view: () => void): (() => void) => {
    const stop = this.watch(view);
    if (!this.state.catalog && !this.reading) void this.refresh();
    return stop;
  };

  /** Follows the state without asking for the catalog. */
  watch = (view: () => void): (() => void) => {
    this.views.add(view);
    return () => {
      this.views.delete(view);
    };
  };

  /**
   * Reads the catalog; a refresh while a read runs joins it. After an install, a removal or an
   * import (`changed`), a read that started before the change is followed by a fresh one, so the
   * views never keep a catalog from before it.
   */
  refresh(changed = false): Promise<void> {
    if (!this.client.inShell) return Promise.resolve();
    if (changed) this.change({ changes: this.state.changes + 1 });
    if (this.reading) {
      if (changed) this.readAgain = true;
      return this.reading;
    }
    this.readAgain = false;
    const read = (async () => {
      try {
        const reply = (await this.client.model_catalog()) as CatalogView;
        this.reading = undefined;
        this.change({ catalog: reply, error: undefined });
      } catch (e) {
        this.reading = undefined;
        this.change({ error: rejection_text(e) });
      }
      if (this.readAgain) await this.refresh();
    })();
    this.reading = read;
    return read;
  }

  /** Installs a catalog model; resolves to its path, or undefined when it failed. */
  async install(id: string): Promise<string | undefined> {
    this.change({ installing: { ...this.state.installing, [id]: null }, failed: { ...this.state.failed, [id]: '' } });
    try {
      return String(
        await this.client.install_model(id, (payload) => {
          if (!(id in this.state.installing)) return;
          this.change({ installing: { ...this.state.installing, [id]: payload as InstallProgress } });
        }),
      );
    } catch (e) {
      this.change({ failed: { ...this.state.failed, [id]: rejection_text(e) } });
      return undefined;
    } finally {
      const { [id]: _gone, ...rest } = this.state.installing;
      this.change({ installing: rest });
      void this.refresh(true);
    }
  }
}

export const ModelStoreContext = createContext<ModelCatalogStore | null>(null);

let pageStore: ModelCatalogStore | undefined;
/** The store of this window's page; tests give their own through the context. */
export function useModelStore(): ModelCatalogStore {
  const provided = useContext(ModelStoreContext);
  if (provided) return provided;
  pageStore ??= new ModelCatalogStore(api());
  return pageStore;
}

/** The store's current state; subscribing starts the first read when none was made. */
export function useModelState(store: ModelCatalogStore): ModelStoreState {
  return useSyncExternalStore(store.subscribe, () => store.snapshot);
}
