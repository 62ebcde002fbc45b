import { createContext, useContext } from 'react';

/** What a drawn block may change on its own item; the editor window provides it. */
export interface BlockActions {
  togglePreview(block: string): void;
  setPreviewPort(block: string, port: string | undefined): void;
  unsize(block: string): void;
  /** The paused picture-folder sources (one set for the whole editor). */
  isPaused(block: string): boolean;
  setPaused(block: string, paused: boolean): void;
}

export const BlockActionsContext = createContext<BlockActions>({
  togglePreview: () => {},
  setPreviewPort: () => {},
  unsize: () => {},
  isPaused: () => false,
  setPaused: () => {},
});

export const useBlockActions = () => useContext(BlockActionsContext);
