// How long typing must pause before a typed path is looked at.
export const TYPING_PAUSE_MS = 600;
