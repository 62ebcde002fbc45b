// Every file and folder choice of the editor goes through here. With the window the shell's own
// dialog opens; in a plain browser there is none, and the caller's field takes a typed path instead
// (the same back-end checks then read it). The dispatcher's "Command … not found" never reaches a user.
import { is_missing_command, rejection_text, type ApiClient, type DialogFilter } from './client';

/** The answer when the page has no native dialog: the caller offers its typed field. */
export const NO_DIALOG = 'no-dialog' as const;
export type NoDialog = typeof NO_DIALOG;

export interface PickOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
}

const dialog_failed = (e: unknown) => new Error(`The file dialog could not open: ${rejection_text(e)}`);

/** The picked paths (empty when cancelled), or NO_DIALOG; rejects only when a present dialog fails. */
export async function pick_open(client: ApiClient, options: PickOptions): Promise<string[] | NoDialog> {
  if (!(await client.window_services())) return NO_DIALOG;
  let chosen: string | string[] | null;
  try {
    chosen = await client.dialog_open(options);
  } catch (e) {
    if (is_missing_command(e, 'dialog_open')) return NO_DIALOG;
    throw dialog_failed(e);
  }
  if (chosen === null || chosen === undefined) return [];
  return (Array.isArray(chosen) ? chosen : [chosen]).filter((p) => typeof p === 'string' && p !== '');
}

/** One picked path, null when cancelled, or NO_DIALOG. */
export async function pick_one(client: ApiClient, options: PickOptions & { multiple?: false }): Promise<string | null | NoDialog> {
  const picked = await pick_open(client, options);
  return picked === NO_DIALOG ? NO_DIALOG : picked[0] ?? null;
}

/** Where to save, null when cancelled, or NO_DIALOG. */
export async function pick_save(client: ApiClient, options: Omit<PickOptions, 'directory' | 'multiple'>): Promise<string | null | NoDialog> {
  if (!(await client.window_services())) return NO_DIALOG;
  try {
    const chosen = await client.dialog_save(options);
    return typeof chosen === 'string' && chosen !== '' ? chosen : null;
  } catch (e) {
    if (is_missing_command(e, 'dialog_save')) return NO_DIALOG;
    throw dialog_failed(e);
  }
}

/** A folder picked from `start` (a value resolved by dialog_start), null when cancelled or without a dialog. */
export async function pick_folder(
  client: ApiClient,
  title: string,
  value: string,
  projectPath: string | null,
  parent = false,
  fallback: string | null = null,
): Promise<string | null> {
  if (!(await client.window_services())) return null;
  const start = await client.dialog_start(value, projectPath, parent, fallback);
  const picked = await pick_one(client, { directory: true, title, ...(start ? { defaultPath: start } : {}) });
  return picked === NO_DIALOG ? null : picked;
}
