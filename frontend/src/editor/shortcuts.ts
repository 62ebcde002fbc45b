/** An input, a text area, a selection list or any editable content. */
export function is_text_field(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || target.isContentEditable;
}

export type ShortcutAction =
  | 'save'
  | 'saveAs'
  | 'open'
  | 'new'
  | 'undo'
  | 'redo'
  | 'copy'
  | 'paste'
  | 'cut'
  | 'duplicate'
  | 'search'
  | 'group'
  | 'quickAdd';

/** The editor's action for a key press, or undefined when the key is left to others. */
export function shortcut_of(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'target'>): ShortcutAction | undefined {
  if (!(e.ctrlKey || e.metaKey)) {
    if ((e.key === ' ' || e.key === 'Tab') && !is_text_field(e.target)) return 'quickAdd';
    return undefined;
  }
  const key = e.key.toLowerCase();
  switch (key) {
    case 'k':
      return 'search';
    case 's':
      return e.shiftKey ? 'saveAs' : 'save';
    case 'o':
      return 'open';
    case 'n':
      return 'new';
  }
  if (is_text_field(e.target)) return undefined;
  switch (key) {
    case 'z':
      return e.shiftKey ? 'redo' : 'undo';
    case 'y':
      return 'redo';
    case 'c':
      return 'copy';
    case 'v':
      return 'paste';
    case 'x':
      return 'cut';
    case 'd':
      return 'duplicate';
    case 'g':
      return 'group';
  }
  return undefined;
}
