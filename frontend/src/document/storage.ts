// The editor's own small settings in local storage; every access tolerates failure.

export const AUTOSAVE_KEY = 'zorq.autosave';
/** Where work is recorded while the record under AUTOSAVE_KEY is offered and not yet chosen. */
export const AUTOSAVE_NEXT_KEY = 'zorq.autosaveNext';
export const PROJECTS_FOLDER_KEY = 'zorq.projectsFolder';

export function storage_get(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storage_set(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // storage full or disabled: carry on without it
  }
}

export function storage_remove(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // as above
  }
}

export interface AutosaveRecord {
  path: string | null;
  json: string;
  at: number;
  /** The page that wrote it (absent in records of older versions). */
  page?: string;
}

export function write_autosave(path: string | null, json: string, now = Date.now(), key = AUTOSAVE_KEY, page?: string): AutosaveRecord {
  const record: AutosaveRecord = page ? { path, json, at: now, page } : { path, json, at: now };
  storage_set(key, JSON.stringify(record));
  return record;
}

export function remove_autosave(key = AUTOSAVE_KEY): void {
  storage_remove(key);
}

/** A record's text read back: it counts only as an object whose json is a text. */
export function parse_autosave(text: string | null): AutosaveRecord | undefined {
  if (text === null) return undefined;
  try {
    const value = JSON.parse(text) as Partial<AutosaveRecord> | null;
    if (!value || typeof value !== 'object' || Array.isArray(value) || typeof value.json !== 'string') return undefined;
    const record: AutosaveRecord = {
      path: typeof value.path === 'string' ? value.path : null,
      json: value.json,
      at: typeof value.at === 'number' ? value.at : 0,
    };
    if (typeof value.page === 'string') record.page = value.page;
    return record;
  } catch {
    return undefined;
  }
}

export function read_autosave(key = AUTOSAVE_KEY): AutosaveRecord | undefined {
  return parse_autosave(storage_get(key));
}
