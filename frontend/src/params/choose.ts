// File and folder dialogs of the parameter editors, starting where the value points.
import type { ApiClient } from '../client/client';
import { NO_DIALOG, pick_open, pick_save } from '../client/pick';
import { extension_filters, proposed_save_path, save_parts } from './values';

export interface ChooseOptions {
  directory?: boolean;
  save?: boolean;
  extensions?: readonly string[];
  value: string;
  projectPath: string | null;
  models?: boolean;
}

export const PICTURE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'bmp', 'tif', 'tiff'];

/** The chosen path, or undefined when the dialog was cancelled, failed or is missing. */
export async function choose_path(client: ApiClient, o: ChooseOptions): Promise<string | undefined> {
  const filters = o.directory ? undefined : extension_filters(o.extensions);
  const fallback = o.models ? 'models' : null;
  try {
    if (o.save) {
      const { folder, file } = save_parts(o.value);
      const start = await client.dialog_start(folder, o.projectPath, false, fallback);
      const defaultPath = proposed_save_path(start, file);
      const chosen = await pick_save(client, { ...(filters ? { filters } : {}), ...(defaultPath ? { defaultPath } : {}) });
      return chosen === NO_DIALOG || chosen === null ? undefined : chosen;
    }
    const start = await client.dialog_start(o.value, o.projectPath, o.models === true, fallback);
    const chosen = await pick_open(client, {
      directory: o.directory === true,
      multiple: false,
      ...(filters ? { filters } : {}),
      ...(start ? { defaultPath: start } : {}),
    });
    return chosen === NO_DIALOG ? undefined : chosen[0];
  } catch {
    return undefined;
  }
}

/** Several picture files at once; an empty list when nothing was picked. */
export async function choose_files(
  client: ApiClient,
  folder: string,
  projectPath: string | null,
  extensions: readonly string[] | undefined,
): Promise<string[]> {
  try {
    const start = await client.dialog_start(folder, projectPath, false, null);
    const filters = extension_filters(extensions);
    const chosen = await pick_open(client, {
      directory: false,
      multiple: true,
      ...(filters ? { filters } : {}),
      ...(start ? { defaultPath: start } : {}),
    });
    return chosen === NO_DIALOG ? [] : chosen;
  } catch {
    return [];
  }
}
