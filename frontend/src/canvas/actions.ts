import { createContext, useContext } from 'react';

/** What a drawn block may change on its own item; the editor window provides it. */
export interface BlockActions {
  togglePreview(block: string): void;
  setPreviewPort(block: string, port: string | undefined): void;
  unsize(block: string): void;
}

export const BlockActionsContext = createContext<BlockActions>({
  togglePreview: () => {},
  setPreviewPort: () => {},
  unsize: () => {},
});

export const useBlockActions = () => useContext(BlockActionsContext);
