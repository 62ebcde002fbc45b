// Opening and saving project files: through the shell's dialogs, or the browser's in preview mode.
import { rejection_text, type ApiClient } from '../client/client';
import { file_name, is_absolute_path } from '../client/display';
import { NO_DIALOG, pick_one, pick_save } from '../client/pick';
import { is_graph_document, pretty_text, type ProjectDocument } from './document';
import { PROJECTS_FOLDER_KEY, storage_get, storage_set } from './storage';

export const PROJECT_FILTERS = [{ name: 'ZORQ project', extensions: ['zorq', 'json'] }];
export const DISCARD_QUESTION = 'Discard unsaved changes to this graph?';
// Without the window there is no file dialog: the path is typed.
export const OPEN_PATH_QUESTION = 'Path of the project file to open (.zorq or .json):';
export const SAVE_PATH_QUESTION = 'Save the project as (path of a .zorq file):';

export interface OpenedProject {
  path: string;
  document: ProjectDocument;
}

function folder_parts(path: string): { folder: string; sep: string } | undefined {
  const parts = path.split(/[\\/]/);
  if (parts.length < 2) return undefined;
  const sep = path.includes('\\') ? '\\' : '/';
  return { folder: parts.slice(0, -1).join(sep), sep };
}

export function remember_folder(path: string): void {
  const f = folder_parts(path);
  if (f) storage_set(PROJECTS_FOLDER_KEY, f.folder);
}

export async function start_folder(client: ApiClient, currentPath: string | null): Promise<string | undefined> {
  if (currentPath) {
    const f = folder_parts(currentPath);
    if (f) return f.folder;
  }
  const remembered = storage_get(PROJECTS_FOLDER_KEY);
  if (remembered) return remembered;
  try {
    const folders = await client.zorq_folders();
    if (folders && typeof folders.projects === 'string' && folders.projects !== '') return folders.projects;
  } catch {
    // the dialog decides
  }
  return undefined;
}

/** Parses a project file's text; the error names the file. */
export function parse_project(path: string, text: string): ProjectDocument {
  const value: unknown = JSON.parse(text);
  if (!is_graph_document(value)) throw new Error(`${file_name(path)} is not an ZORQ graph`);
  return value as unknown as ProjectDocument;
}

export async function read_project(client: ApiClient, path: string): Promise<OpenedProject> {
  let text: string;
  try {
    text = await client.read_graph_file(path);
  } catch (e) {
    throw new Error(rejection_text(e));
  }
  const document = parse_project(path, text);
  remember_folder(path);
  return { path, document };
}

function pick_browser_file(): Promise<File | undefined> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = '.zorq,.json';
    input.addEventListener('change', () => resolve(input.files?.[0] ?? undefined));
    input.addEventListener('cancel', () => resolve(undefined));
    input.click();
  });
}

/** A path typed by the user, or undefined when cancelled or left empty. */
function typed_path(question: string, proposed: string): string | undefined {
  const typed = window.prompt(question, proposed)?.trim();
  if (!typed) return undefined;
  if (!is_absolute_path(typed)) throw new Error(`${typed} is not a whole path: type it from the root, such as /home/me/line.zorq`);
  return typed;
}

const with_separator = (folder: string) => (/[\\/]$/.test(folder) ? folder : `${folder}${folder.includes('\\') ? '\\' : '/'}`);

export async function open_project(client: ApiClient, currentPath: string | null): Promise<OpenedProject | undefined> {
  if (!client.inShell) {
    const file = await pick_browser_file();
    if (!file) return undefined;
    return { path: file.name, document: parse_project(file.name, await file.text()) };
  }
  const defaultPath = await start_folder(client, currentPath);
  let path = await pick_one(client, { filters: PROJECT_FILTERS, ...(defaultPath ? { defaultPath } : {}) });
  if (path === NO_DIALOG) path = typed_path(OPEN_PATH_QUESTION, defaultPath ? with_separator(defaultPath) : '') ?? null;
  return path ? read_project(client, path) : undefined;
}

function download(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

/** A block setting the back end rewrote so that the block keeps its files under the new path. */
export interface ModelRelink {
  node: string;
  key: string;
  value: string;
}

export interface SavedProject {
  path: string;
  /** The document as written: the one given, with the relinked settings. */
  document: ProjectDocument;
  relinked: ModelRelink[];
}

/** A block's settings with its relinks applied; the same object when it has none. */
export function relinked_params(id: string, params: Record<string, unknown>, relinks: ModelRelink[]): Record<string, unknown> {
  const mine = relinks.filter((r) => r.node === id);
  if (mine.length === 0) return params;
  const out = { ...params };
  for (const r of mine) out[r.key] = r.value;
  return out;
}

/** The document with each relinked block setting replaced. */
export function with_relinks(doc: ProjectDocument, relinks: ModelRelink[]): ProjectDocument {
  if (relinks.length === 0) return doc;
  return { ...doc, nodes: doc.nodes.map((n) => ({ ...n, params: relinked_params(n.id, n.params, relinks) })) };
}

/** Saves the document; the result is what was written, or undefined when the dialog was cancelled. */
export async function save_project(
  client: ApiClient,
  doc: ProjectDocument,
  target: string | null,
  currentPath: string | null,
): Promise<SavedProject | undefined> {
  if (!client.inShell) {
    const name = target ? file_name(target) : 'untitled.zorq';
    download(name, pretty_text(doc));
    return { path: name, document: doc, relinked: [] };
  }
  let path = target;
  if (!path) {
    const folder = await start_folder(client, currentPath);
    const defaultPath = folder ? `${with_separator(folder)}untitled.zorq` : 'untitled.zorq';
    const chosen = await pick_save(client, { filters: PROJECT_FILTERS, defaultPath });
    path = chosen === NO_DIALOG ? typed_path(SAVE_PATH_QUESTION, defaultPath) ?? null : chosen;
    if (!path) return undefined;
  }
  // Relative settings are looked up from the project's folder: under another folder the back
  // end takes the project's models along and rewrites the settings that would lose their files.
  let relinked: ModelRelink[];
  try {
    relinked = await client.save_project(path, pretty_text(doc), currentPath);
  } catch (e) {
    throw new Error(rejection_text(e));
  }
  const written = with_relinks(doc, relinked);
  remember_folder(path);
  return { path, document: written, relinked };
}

export async function confirm_discard(client: ApiClient): Promise<boolean> {
  if (!(await client.window_services())) return window.confirm(DISCARD_QUESTION);
  try {
    return await client.dialog_ask({
      title: 'ZORQ Studio',
      message: DISCARD_QUESTION,
      kind: 'warning',
      okLabel: 'Discard',
      cancelLabel: 'Cancel',
    });
  } catch {
    return false;
  }
}
