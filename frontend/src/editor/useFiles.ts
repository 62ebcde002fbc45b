import type { ReactFlowInstance } from '@xyflow/react';
import { useCallback, useState, type Dispatch, type MutableRefObject, type SetStateAction } from 'react';
import { default_params } from '../client/catalog';
import { rejection_text, type ApiClient } from '../client/client';
import { NO_DIALOG, pick_save } from '../client/pick';
import type { DroppedBlock } from '../client/types';
import { start_work, useAutosave } from '../document/autosave';
import { studio_mirror } from '../document/autosaveMirror';
import { EmptyDocument, normalized_json, unique_block_id, wanted_block_id, type BlockItem, type WireItem } from '../document/document';
import { confirm_discard, open_project, read_project, relinked_params, save_project } from '../document/fileio';
import { EXPORT_FILTERS, export_graph_picture, export_path, proposed_export_path, svg_png_base64, utf8_base64 } from './exportPicture';
import type { StatusMessage } from './RunStatusChip';
import { deselect, type DocumentState, type Latest } from './useDocument';

const NOTHING_TO_ADD = 'Nothing to add: drop pictures, a folder, a video, a model folder or an .zorq project';
const EXPORT_PATH_QUESTION = 'Save the picture as (path of a .png or .svg file):';

interface FileInputs {
  client: ApiClient;
  flow: ReactFlowInstance<BlockItem, WireItem>;
  latest: MutableRefObject<Latest>;
  boot: ReturnType<typeof start_work>;
  document: DocumentState;
  pointer: MutableRefObject<{ x: number; y: number }>;
  documentReplaced(): void;
  setStatus: Dispatch<SetStateAction<StatusMessage | undefined>>;
  fail(e: unknown): void;
}

/** New, open, save, dropped files, the autosave offer and the picture export. */
export function useFiles({ client, flow, latest, boot, document: d, pointer, documentReplaced, setStatus, fail }: FileInputs) {
  const { replaceDocument, loadDocument, setCurrentPath, setSavedJson, setBlocks } = d;

  const openDocument = useCallback(
    (value: unknown, path: string | null) => {
      replaceDocument(value, path);
      documentReplaced();
      window.setTimeout(() => void flow.fitView({ padding: 0.3, duration: 200 }), 50);
    },
    [flow, replaceDocument, documentReplaced],
  );

  const [mirror] = useState(() => studio_mirror(client));
  const autosave = useAutosave(boot.offer, { docText: d.docText, currentPath: d.currentPath, dirty: d.dirty }, mirror);
  const offer = autosave.offer;

  const restore = () => {
    if (!offer) return;
    try {
      loadDocument(JSON.parse(offer.record.json));
      setCurrentPath(offer.record.path);
    } catch (e) {
      // An offered record that is no graph cannot come back: the work shown stays and is kept.
      fail(e);
      autosave.discard();
      return;
    }
    autosave.restored();
  };

  const newDocument = async () => {
    if (latest.current.dirty && !(await confirm_discard(client))) return;
    openDocument(EmptyDocument, null);
  };

  const open = async () => {
    if (latest.current.dirty && !(await confirm_discard(client))) return;
    try {
      const opened = await open_project(client, latest.current.currentPath);
      if (opened) openDocument(opened.document, opened.path);
    } catch (e) {
      fail(e);
    }
  };

  const save = async (asNew: boolean) => {
    const { doc: startDoc, docText: startText, currentPath: path } = latest.current;
    try {
      const written = await save_project(client, startDoc, asNew ? null : path, path);
      if (written === undefined) return;
      setCurrentPath(written.path);
      if (written.relinked.length > 0) {
        const relinks = written.relinked;
        setBlocks((bs) =>
          bs.map((b) => {
            const params = relinked_params(b.id, b.data.params, relinks);
            return params === b.data.params ? b : { ...b, data: { ...b.data, params } };
          }),
        );
        setSavedJson(normalized_json(written.document));
      } else {
        setSavedJson(startText);
      }
      autosave.saved();
    } catch (e) {
      fail(e);
    }
  };

  const dropFiles = async ({ paths, position }: { paths: string[]; position?: { x: number; y: number } }) => {
    if (paths.length === 0) return;
    const project = paths.find((p) => p.toLowerCase().endsWith('.zorq'));
    if (project) {
      if (latest.current.dirty && !(await confirm_discard(client))) return;
      try {
        const opened = await read_project(client, project);
        openDocument(opened.document, opened.path);
      } catch (e) {
        fail(e);
      }
      return;
    }
    let suggestions: DroppedBlock[] = [];
    try {
      const reply = await client.dropped_blocks(paths);
      if (Array.isArray(reply)) suggestions = reply;
    } catch {
      // no suggestion
    }
    if (suggestions.length === 0) {
      setStatus({ ok: false, message: NOTHING_TO_ADD });
      return;
    }
    const ratio = window.devicePixelRatio || 1;
    const screen = position ? { x: position.x / ratio, y: position.y / ratio } : pointer.current;
    const at = flow.screenToFlowPosition(screen);
    const used = new Set(latest.current.blocks.map((b) => b.id));
    const reg = latest.current.registry;
    const added: BlockItem[] = suggestions.map((s, i) => {
      const id = unique_block_id(wanted_block_id(s.kind), used);
      used.add(id);
      return {
        id,
        type: 'block',
        position: { x: at.x - 100, y: at.y - 30 + 140 * i },
        selected: true,
        data: { kind: s.kind, params: { ...default_params(reg, s.kind), ...(s.params ?? {}) } },
      };
    });
    setBlocks((bs) => [...bs.map(deselect), ...added]);
  };

  const exportPicture = async () => {
    if (!client.inShell) return;
    const currentPath = latest.current.currentPath;
    const root = document.querySelector<HTMLElement>('.canvas .react-flow');
    const picture = root ? export_graph_picture(root, flow.getViewport()) : undefined;
    if (!picture) return;
    const start = await client.dialog_start('', currentPath).catch(() => undefined);
    const proposed = proposed_export_path(start, currentPath);
    let chosen = await pick_save(client, { filters: EXPORT_FILTERS, defaultPath: proposed }).catch(() => null);
    if (chosen === NO_DIALOG) chosen = window.prompt(EXPORT_PATH_QUESTION, proposed)?.trim() ?? null;
    if (!chosen) return;
    const path = export_path(chosen);
    try {
      const base64 = /\.svg$/i.test(path) ? utf8_base64(picture.svg) : await svg_png_base64(picture);
      await client.save_export(path, base64);
    } catch (e) {
      setStatus({ ok: false, message: `Could not export: ${e instanceof Error ? e.message : rejection_text(e)}` });
    }
  };

  return { offer, discardOffer: autosave.discard, restore, newDocument, open, save, dropFiles, exportPicture };
}
