// The one way views reach the back end: one wrapper per command, each with its error rule.
import { shellBridge, type Bridge } from './bridge';
import { BuiltinCatalog } from './catalog';
import { is_absolute_path } from './display';
import type { DroppedBlock, Folders, MoveState, Registry, RunEvent, UiError } from './types';

type Args = Record<string, unknown>;
type Progress = (payload: unknown) => void;

/** Rule `error_text`: an Error whose message is the rejection's own message, or the rejection as text. */
export function error_text(rejection: unknown): Error {
  if (rejection instanceof Error) return rejection;
  return new Error(rejection_text(rejection));
}

export function rejection_text(rejection: unknown): string {
  if (rejection instanceof Error) return rejection.message;
  if (typeof rejection === 'string') return rejection;
  if (rejection !== null && typeof rejection === 'object' && typeof (rejection as UiError).message === 'string') {
    return (rejection as UiError).message;
  }
  try {
    return JSON.stringify(rejection) ?? String(rejection);
  } catch {
    return String(rejection);
  }
}

/** Rule `as_ui_error`: an object with a message is a UiError; anything else is its text without a block. */
export function as_ui_error(rejection: unknown): UiError {
  if (rejection !== null && typeof rejection === 'object' && 'message' in rejection) {
    const r = rejection as { message: unknown; node?: unknown };
    const out: UiError = { message: String(r.message) };
    if (typeof r.node === 'string') out.node = r.node;
    return out;
  }
  return { message: rejection_text(rejection) };
}

export type Validation = { ok: true; order: string[] } | { ok: false; message: string; node?: string };

export const PREVIEW_VALIDATION_MESSAGE =
  'Validation runs in the desktop app (start it from the sources with make run, then open the editor in its window).';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** The dispatcher's answer to a name that is no command. */
export function is_missing_command(rejection: unknown, command: string): boolean {
  return rejection === `Command ${command} not found`;
}

export class ApiClient {
  private windowAnswer: Promise<boolean> | undefined;
  private windowKnown: boolean | undefined;

  constructor(private readonly bridge: Bridge | null) {}

  get inShell(): boolean {
    return this.bridge !== null;
  }

  /** Whether the window's services (file dialogs, question box, title) answered; undefined until known. */
  get hasWindow(): boolean | undefined {
    return this.bridge ? this.windowKnown : false;
  }

  /**
   * Whether the shell has a window whose services the page can use. A back end started without
   * one (opened in a browser) has no dialog commands at all; the first title call tells.
   */
  window_services(): Promise<boolean> {
    if (!this.bridge) return Promise.resolve(false);
    if (!this.windowAnswer) this.window_set_title(typeof document === 'undefined' ? '' : document.title).catch(() => {});
    return this.windowAnswer!;
  }

  private call(command: string, args?: Args): Promise<unknown> {
    if (!this.bridge) return Promise.reject(`${command} needs the desktop app`);
    return this.bridge.invoke(command, args);
  }

  private async textErrors(command: string, args?: Args): Promise<unknown> {
    try {
      return await this.call(command, args);
    } catch (e) {
      throw error_text(e);
    }
  }

  /** Subscribe first, then invoke; the subscription always ends with the call. */
  private async withProgress(
    event: string,
    command: string,
    args: Args,
    onProgress: Progress,
    accept: (payload: unknown) => boolean = () => true,
  ): Promise<unknown> {
    if (!this.bridge) throw error_text(`${command} needs the desktop app`);
    let unlisten: (() => void) | undefined;
    try {
      unlisten = await this.bridge.listen(event, (payload) => {
        if (accept(payload)) onProgress(payload);
      });
      return await this.bridge.invoke(command, args);
    } catch (e) {
      throw error_text(e);
    } finally {
      unlisten?.();
    }
  }

  // --- Events and shell services -------------------------------------------------

  /** "zorq://run" for the editor's whole life; outside the shell nothing is subscribed. */
  async run_events(handler: (event: RunEvent) => void): Promise<() => void> {
    if (!this.bridge) return () => {};
    return this.bridge.listen('zorq://run', (payload) => handler(payload as RunEvent));
  }

  /** Whether the back end answers, now and on every change; outside the shell nothing is told. */
  studio_link(handler: (answering: boolean) => void): () => void {
    return this.bridge?.onLink?.(handler) ?? (() => {});
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    if (!this.bridge) return () => {};
    return this.bridge.listen(event, handler);
  }

  /** Files dropped on the window: the paths and, when the shell knows it, the position in device pixels. */
  async file_drops(handler: (drop: { paths: string[]; position?: { x: number; y: number } }) => void): Promise<() => void> {
    return this.listen('zorq://file-drop', (payload) => {
      const p = payload as { paths?: unknown; position?: unknown } | null;
      if (!p || !Array.isArray(p.paths)) return;
      const paths = p.paths.filter((x): x is string => typeof x === 'string');
      let position: { x: number; y: number } | undefined;
      const pos = p.position as { x?: unknown; y?: unknown } | unknown[] | undefined;
      if (Array.isArray(pos) && typeof pos[0] === 'number' && typeof pos[1] === 'number') position = { x: pos[0], y: pos[1] };
      else if (pos && !Array.isArray(pos) && typeof pos.x === 'number' && typeof pos.y === 'number') position = { x: pos.x, y: pos.y };
      handler({ paths, position });
    });
  }

  async dialog_open(options: { title?: string; filters?: DialogFilter[]; defaultPath?: string; directory?: boolean; multiple?: boolean }): Promise<string | string[] | null> {
    return (await this.call('dialog_open', options)) as string | string[] | null;
  }

  async dialog_save(options: { title?: string; filters?: DialogFilter[]; defaultPath?: string }): Promise<string | null> {
    return (await this.call('dialog_save', options)) as string | null;
  }

  /** The question box; true when the first button was pressed. */
  async dialog_ask(options: { title: string; message: string; kind: 'info' | 'warning' | 'error'; okLabel: string; cancelLabel: string }): Promise<boolean> {
    return (await this.call('dialog_ask', options)) === true;
  }

  async window_set_title(title: string): Promise<void> {
    const call = this.call('window_set_title', { title });
    this.windowAnswer ??= call.then(
      () => true,
      (e) => !is_missing_command(e, 'window_set_title'),
    );
    void this.windowAnswer.then((known) => {
      this.windowKnown = known;
    });
    await call;
  }

  // --- Graph and project ------------------------------------------------------------

  run_graph(json: string, projectPath: string | null): Promise<unknown> {
    return this.call('run_graph', { json, projectPath });
  }

  stop_graph(): Promise<unknown> {
    return this.call('stop_graph');
  }

  /** The run going in the back end ({run}) or null; also null outside the shell and on failure. */
  async graph_running(): Promise<unknown> {
    if (!this.bridge) return null;
    try {
      return await this.bridge.invoke('graph_running');
    } catch {
      return null;
    }
  }

  /** Never rejects. */
  async validate_graph(json: string): Promise<Validation> {
    if (!this.bridge) return { ok: false, message: PREVIEW_VALIDATION_MESSAGE };
    try {
      const order = await this.bridge.invoke('validate_graph', { json });
      return { ok: true, order: Array.isArray(order) ? order.map(String) : [] };
    } catch (e) {
      const err = as_ui_error(e);
      return err.node ? { ok: false, message: err.message, node: err.node } : { ok: false, message: err.message };
    }
  }

  async grab_frame(args: { json: string; node: string; projectPath?: string | null; atSeconds?: number }): Promise<unknown> {
    try {
      return await this.call('grab_frame', { ...args, atSeconds: args.atSeconds ?? 0 });
    } catch (e) {
      throw new Error(as_ui_error(e).message);
    }
  }

  async set_node_param(node: string, key: string, value: unknown): Promise<boolean> {
    try {
      return (await this.call('set_node_param', { node, key, value })) === true;
    } catch (e) {
      throw new Error(as_ui_error(e).message);
    }
  }

  node_command(node: string, command: string): Promise<unknown> {
    return this.call('node_command', { node, command });
  }

  async read_graph_file(path: string): Promise<string> {
    return String(await this.call('read_graph_file', { path }));
  }

  async write_graph_file(path: string, contents: string): Promise<void> {
    await this.call('write_graph_file', { path, contents });
  }

  /**
   * Saves the project text under `path`, coming from the project at `projectPath` (null:
   * untitled); the back end takes its models along and replies with the settings it rewrote.
   */
  async save_project(path: string, contents: string, projectPath: string | null): Promise<{ node: string; key: string; value: string }[]> {
    const reply = await this.call('save_project', { path, contents, projectPath });
    return Array.isArray(reply) ? reply : [];
  }

  /** Never rejects: an empty map outside the shell or when the call fails. */
  async model_problems(json: string, projectPath: string | null): Promise<Record<string, string>> {
    if (!this.bridge) return {};
    try {
      const reply = await this.bridge.invoke('model_problems', { json, projectPath });
      return reply && typeof reply === 'object' ? (reply as Record<string, string>) : {};
    } catch {
      return {};
    }
  }

  // --- Registry, probes and chains ----------------------------------------------------

  async node_registry(): Promise<Registry> {
    if (!this.bridge) return BuiltinCatalog;
    const reply = (await this.bridge.invoke('node_registry')) as { specs?: Registry } | null;
    if (!reply || typeof reply.specs !== 'object' || reply.specs === null) throw 'the registry reply has no specs';
    return reply.specs;
  }

  probe_pixel(node: string, x: number, y: number): Promise<unknown> {
    return this.call('probe_pixel', { node, x, y });
  }

  probe_area(node: string, from: [number, number], to: [number, number]): Promise<unknown> {
    return this.call('probe_area', { node, from, to });
  }

  async chains_list(): Promise<unknown[]> {
    if (!this.bridge) return [];
    return (await this.bridge.invoke('chains_list')) as unknown[];
  }

  chain_save(name: string, fragment: unknown): Promise<unknown> {
    return this.call('chain_save', { name, fragment });
  }

  chain_delete(name: string): Promise<unknown> {
    return this.call('chain_delete', { name });
  }

  // --- Files, folders and the system ------------------------------------------------------

  async dropped_blocks(paths: string[]): Promise<DroppedBlock[]> {
    return (await this.call('dropped_blocks', { paths })) as DroppedBlock[];
  }

  save_export(path: string, base64: string): Promise<unknown> {
    return this.call('save_export', { path, base64 });
  }

  picture_thumbnail(path: string, size = 200): Promise<unknown> {
    return this.call('picture_thumbnail', { path, size });
  }

  /** Never rejects: the reply, else the given value when it is an absolute path. */
  async dialog_start(value: string, projectPath?: string | null, parent = false, fallback: string | null = null): Promise<string | undefined> {
    const given = value.trim();
    const own = is_absolute_path(given) ? given : undefined;
    if (!this.bridge) return own;
    try {
      const reply = await this.bridge.invoke('dialog_start', { value, projectPath: projectPath ?? null, parent, fallback });
      return typeof reply === 'string' && reply !== '' ? reply : own;
    } catch {
      return own;
    }
  }

  async zorq_folders(): Promise<Folders> {
    return (await this.call('zorq_folders')) as Folders;
  }

  show_data_folder = () => this.call('show_data_folder');
  show_datasets_folder = () => this.call('show_datasets_folder');
  show_dataset_folder = (dir: string) => this.call('show_dataset_folder', { dir });
  show_recipes_folder = (projectPath: string | null) => this.call('show_recipes_folder', { projectPath });
  restart_app = () => this.call('restart_app');
  discover_cameras = (seconds?: number) => this.call('discover_cameras', seconds === undefined ? undefined : { seconds });
  stop_training = () => this.call('stop_training');

  // --- Application shell services -------------------------------------------------------

  /** Outside the shell: nothing (the views that need it stay hidden). */
  async crash_reports(): Promise<unknown> {
    return this.bridge ? this.bridge.invoke('crash_reports') : null;
  }
  discard_crash_reports = (ids: string[]) => this.call('discard_crash_reports', { ids });
  set_crash_consent = (consent: 'ask' | 'always' | 'never') => this.call('set_crash_consent', { consent });
  send_crash_reports = (ids: string[]) => this.call('send_crash_reports', { ids });

  async data_move_status(): Promise<MoveState | null> {
    return (await this.call('data_move_status')) as MoveState | null;
  }
  data_move_continue = () => this.call('data_move_continue');

  async gpu_pack_status(): Promise<unknown> {
    return this.bridge ? this.bridge.invoke('gpu_pack_status') : null;
  }
  install_gpu_pack = (onProgress: Progress) => this.withProgress('zorq://gpu-pack', 'install_gpu_pack', {}, onProgress);
  update_check = () => this.textErrors('update_check');
  update_install = (onProgress: Progress) => this.withProgress('zorq://update', 'update_install', {}, onProgress);

  async kaggle_status(): Promise<unknown> {
    return this.bridge ? this.bridge.invoke('kaggle_status') : null;
  }
  kaggle_save = (text: string) => this.call('kaggle_save', { text });
  kaggle_remove = () => this.call('kaggle_remove');

  // --- Datasets ----------------------------------------------------------------------------

  dataset_open = (folder: string, projectPath: string | null) => this.textErrors('dataset_open', { folder, projectPath });
  dataset_thumbnail = (dir: string, id: string) => this.call('dataset_thumbnail', { dir, id });
  dataset_image = (dir: string, id: string) => this.call('dataset_image', { dir, id });
  dataset_remove = (dir: string, ids: string[]) => this.call('dataset_remove', { dir, ids });
  dataset_save_labels = (args: { dir: string; id: string; boxes: unknown[]; verdict: string | null; reviewed: boolean }) =>
    this.textErrors('dataset_save_labels', args);
  dataset_set_verdicts = (dir: string, ids: string[], verdict: string | null) => this.textErrors('dataset_set_verdicts', { dir, ids, verdict });
  dataset_import_yolo = (args: { folder: string; images: string; pattern: string; projectPath: string | null }) =>
    this.call('dataset_import_yolo', args);
  dataset_split = (dir: string, group: number, forModel: string) => this.textErrors('dataset_split', { dir, group, forModel });
  dataset_summary = (args: { folder: string; goodNames: string | null; badNames: string | null; projectPath: string | null }) =>
    this.textErrors('dataset_summary', args);
  dataset_set_classes = (dir: string, classes: string[]) => this.textErrors('dataset_set_classes', { dir, classes });
  dataset_rename_class = (dir: string, from: string, to: string) => this.textErrors('dataset_rename_class', { dir, from, to });
  downloaded_datasets = () => this.call('downloaded_datasets');
  delete_downloaded_dataset = (dataset: string, folder: string) => this.call('delete_downloaded_dataset', { dataset, folder });
  folder_pictures = (folder: string, projectPath: string | null, thumbs = 4) => this.call('folder_pictures', { folder, projectPath, thumbs });

  // --- Models --------------------------------------------------------------------------------

  async models_list(kind: string, projectPath: string | null): Promise<unknown[]> {
    if (!this.bridge) return [];
    return (await this.bridge.invoke('models_list', { kind, projectPath })) as unknown[];
  }
  model_catalog = () => this.call('model_catalog');
  install_model = (id: string, onProgress: Progress) =>
    this.withProgress('zorq://model-install', 'install_model', { id }, onProgress, (p) => (p as { id?: unknown } | null)?.id === id);
  uninstall_model = (id: string) => this.call('uninstall_model', { id });
  cancel_model_install = (id: string) => this.call('cancel_model_install', { id });
  import_onnx_model = (file: string, request: unknown) => this.textErrors('import_onnx_model', { file, request });
  onnx_guess = (file: string) => this.textErrors('onnx_guess', { file });
  hub_look = (repo: string) => this.textErrors('hub_look', { repo });
  hub_import = (model: unknown, file: string, request: { id: string } & Record<string, unknown>, onProgress: Progress) =>
    this.withProgress('zorq://model-install', 'hub_import', { model, file, request }, onProgress, (p) => (p as { id?: unknown } | null)?.id === request.id);

  // --- Training --------------------------------------------------------------------------------

  train_anomaly = (args: { datasetDir: string; out: string; projectPath: string | null; group?: number; augment?: string }, onProgress: Progress) =>
    this.withProgress('zorq://train', 'train_anomaly', { ...args, group: args.group ?? 0, augment: args.augment ?? '' }, onProgress);
  train_anomaly_folder = (args: Args, onProgress: Progress) => this.withProgress('zorq://train', 'train_anomaly_folder', args, onProgress);
  train_anomaly_dataset = (args: Args, onProgress: Progress) => this.withProgress('zorq://train', 'train_anomaly_dataset', args, onProgress);
  train_classifier = (args: Args, onProgress: Progress) => this.withProgress('zorq://train', 'train_classifier', args, onProgress);
  train_cnn_classifier = (args: Args, onProgress: Progress) => this.withProgress('zorq://recipe', 'train_cnn_classifier', args, onProgress);
  train_detector = (
    args: { datasetDir: string; out: string; projectPath: string | null; epochs: number; group?: number; augment?: string },
    onProgress: Progress,
  ) => this.withProgress('zorq://train-detector', 'train_detector', { ...args, group: args.group ?? 0, augment: args.augment ?? '' }, onProgress);
  recipes_list = (projectPath: string | null) => this.textErrors('recipes_list', { projectPath });
  run_recipe = (args: { id: string; params: Args; out: string; projectPath: string | null }, onProgress: Progress) =>
    this.withProgress('zorq://recipe', 'run_recipe', args, onProgress);
  confirm_recipe_script = (id: string, projectPath: string | null) => this.call('confirm_recipe_script', { id, projectPath });
  detector_training_status = () => this.call('detector_training_status');
  training_curves = (model: string, projectPath: string | null) => this.call('training_curves', { model, projectPath });
  augment_preview = (args: { source: string; spec: string; count: number; seed: number; projectPath: string | null }) =>
    this.textErrors('augment_preview', args);

  // --- Analysis and evaluation -----------------------------------------------------------------

  heatmap_check = (args: { folder: string; model: string; products: string[]; projectPath: string | null }, onProgress: Progress) =>
    this.withProgress('zorq://heatmap', 'heatmap_check', args, onProgress);
  embedding_map = (args: { folder: string; classes: string[]; projectPath: string | null }, onProgress: Progress) =>
    this.withProgress('zorq://map', 'embedding_map', args, onProgress);
  anomaly_combine = (out: string, products: [string, string][], projectPath: string | null) =>
    this.textErrors('anomaly_combine', { out, products, projectPath });
  anomaly_scan_folder = (folder: string, projectPath: string | null) => this.textErrors('anomaly_scan_folder', { folder, projectPath });
  set_product_borders = (model: string, borders: [string, number][], projectPath: string | null) =>
    this.textErrors('set_product_borders', { model, borders, projectPath });
  save_comparison = (out: string, csv: string, projectPath: string | null) => this.textErrors('save_comparison', { out, csv, projectPath });
  evaluation_read = (folder: string, projectPath: string | null) => this.textErrors('evaluation_read', { folder, projectPath });
  evaluation_image = (dir: string, picture: string) => this.call('evaluation_image', { dir, picture });
  detection_results_read = (folder: string, projectPath: string | null) => this.textErrors('detection_results_read', { folder, projectPath });
  inspection_summary = (folder: string, projectPath: string | null, date?: string | null) =>
    this.textErrors('inspection_summary', { folder, projectPath, date: date ?? null });
  inspection_image = (dir: string, image: string) => this.call('inspection_image', { dir, image });
}

let pageClient: ApiClient | undefined;
/** The page's client: talks to the shell when present, else answers as the preview mode does. */
export function api(): ApiClient {
  pageClient ??= new ApiClient(shellBridge());
  return pageClient;
}
