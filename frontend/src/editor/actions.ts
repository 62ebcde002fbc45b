import { createContext, useContext } from 'react';

/** Editor operations for the views beside the canvas (inspector, group editor). */
export interface EditorActions {
  /** Changes parameters of one block; hot ones are pushed to a running graph. */
  updateParams(block: string, patch: Record<string, unknown>): void;
  /** Runs the chosen blocks and everything upstream of them. */
  runUpToHere(blocks: ReadonlySet<string>): void;
  /** The last failed live push, "{block}: {message}". */
  pushError: string | undefined;
  /** Saved chains of blocks, fetched at start and again after every save or delete. */
  chains: unknown[];
  refreshChains(): void;
}

export const EditorActionsContext = createContext<EditorActions>({
  updateParams: () => {},
  runUpToHere: () => {},
  pushError: undefined,
  chains: [],
  refreshChains: () => {},
});

export const useEditorActions = () => useContext(EditorActionsContext);
