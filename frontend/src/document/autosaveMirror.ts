// A copy of the autosave record in the studio's data folder. Local storage belongs to one address,
// and a studio started again on another port serves the editor under another one: the copy lets
// that page offer the work back.
import type { ApiClient } from '../client/client';
import { parse_autosave, type AutosaveRecord } from './storage';

export interface AutosaveMirror {
  /** The copied record; none when there is no copy; rejects when the studio cannot be asked. */
  read(): Promise<AutosaveRecord | undefined>;
  /** Writes the record, or an empty copy for none. */
  write(record: AutosaveRecord | null): Promise<void>;
}

const MIRROR_FILE = 'autosave.json';

export function studio_mirror(client: ApiClient): AutosaveMirror | undefined {
  if (!client.inShell) return undefined;
  let file: Promise<string> | undefined;
  const path = () =>
    (file ??= client.zorq_folders().then(
      ({ data }) => `${data}${data.includes('\\') ? '\\' : '/'}${MIRROR_FILE}`,
      (e) => {
        file = undefined;
        throw e;
      },
    ));
  return {
    async read() {
      const at = await path();
      let text: string;
      try {
        text = await client.read_graph_file(at);
      } catch (e) {
        // No copy yet is no record; a studio that does not answer is an error.
        if (/cannot read/.test(String((e as { message?: unknown })?.message ?? e))) return undefined;
        throw e;
      }
      return parse_autosave(text);
    },
    async write(record) {
      await client.write_graph_file(await path(), JSON.stringify(record ?? {}));
    },
  };
}
