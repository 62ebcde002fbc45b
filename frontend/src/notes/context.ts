import { createContext, useContext } from 'react';
import type { GroupRecord, NoteRecord } from '../document/document';

/** How note and group items change their records; without a provider nothing changes. */
export interface NoteGroupActions {
  updateNote(id: string, patch: Partial<Omit<NoteRecord, 'id'>>): void;
  updateGroup(id: string, patch: Partial<Omit<GroupRecord, 'id'>>): void;
}

export const NoteGroupContext = createContext<NoteGroupActions>({
  updateNote: () => {},
  updateGroup: () => {},
});

export const useNoteGroup = () => useContext(NoteGroupContext);
