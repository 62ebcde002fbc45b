// The model commands' records as the model views read them, and the small texts they share.

export interface CatalogModel {
  id: string;
  title: string;
  block: string;
  description: string;
  license: string;
  version?: string;
  /** The installed version; null or absent when not installed. */
  installed?: string | null;
  update?: boolean;
  /** Download size; 0 = not published for download. */
  size: number;
  /** The archive's digest; without 64 digits the entry is not published either. */
  sha256?: string;
  /** Size on disk of the installed copy. */
  bytes: number;
}

export type ModelSource = { huggingface: string; revision?: string } | { file: string } | Record<string, unknown>;

export interface LocalModel {
  id: string;
  title: string;
  block?: string | null;
  source?: ModelSource | null;
  license?: string | null;
  bytes: number;
}

export interface CatalogView {
  online: boolean;
  models: CatalogModel[];
  imported: LocalModel[];
}

export type InstallStage = 'download' | 'verify' | 'unpack' | 'done' | string;

export interface InstallProgress {
  id: string;
  stage: InstallStage;
  done: number;
  total: number;
}

export interface HubFile {
  path: string;
  size: number;
  sha256?: string | null;
  data?: { size: number }[] | null;
}

export interface HubModel {
  repo: string;
  revision: string;
  task?: string | null;
  license?: string | null;
  license_warning?: string | null;
  gated?: boolean;
  signed_in?: boolean;
  problem?: string | null;
  files: HubFile[];
  classes?: string[] | null;
  resolution?: number | null;
  mean?: number[] | null;
  std?: number[] | null;
}

export interface OnnxPort {
  name: string;
  shape: number[];
}

export interface OnnxGuess {
  onnx: { inputs: OnnxPort[]; outputs: OnnxPort[] };
  classes?: string[] | null;
  resolution?: number | null;
  mean?: number[] | null;
  std?: number[] | null;
  notes?: string[] | null;
}

/** One choice of `models_list`. */
export interface ModelChoice {
  value: string;
  label: string;
  detail: string;
}

export const is_installed = (m: CatalogModel) => typeof m.installed === 'string';

export const NOT_DOWNLOADABLE = "Can't be downloaded in this build: choose a model folder of your own.";

/** Whether the back end can download and check it: a size and a whole digest. */
export const is_published = (m: CatalogModel) => m.size > 0 && typeof m.sha256 === 'string' && m.sha256.length === 64;

const GiB = 2 ** 30;
const MiB = 2 ** 20;

/** "1.5 GB", "12 MB" or "3 KB" (kilobytes rounded up). */
export function model_size_text(bytes: number): string {
  if (bytes >= GiB) return `${(bytes / GiB).toFixed(1)} GB`;
  if (bytes >= MiB) return `${Math.round(bytes / MiB)} MB`;
  return `${Math.ceil(bytes / 1024)} KB`;
}

const BLOCK_NAMES: Record<string, string> = {
  'ai.detect': 'Detect',
  'ai.segment': 'Segment',
  'ai.anomaly': 'Anomaly Detection',
  'ai.classify': 'Classify',
};

export const block_name = (kind: string) => BLOCK_NAMES[kind] ?? kind;

/** The text under an install button or an import while it runs. */
export function install_stage_text(progress: InstallProgress | null): string {
  if (!progress) return 'Starting…';
  if (progress.stage === 'download') return `Downloading ${model_size_text(progress.done)} of ${model_size_text(progress.total)}`;
  const word: Record<string, string> = { verify: 'Checking', unpack: 'Unpacking', done: 'Done' };
  return `${word[progress.stage] ?? progress.stage}…`;
}

export function import_stage_text(progress: InstallProgress | null): string {
  if (!progress) return 'Starting…';
  switch (progress.stage) {
    case 'download':
      return `Downloading ${model_size_text(progress.done)} of ${model_size_text(progress.total)}`;
    case 'verify':
      return 'Checking the download…';
    case 'done':
      return 'Done';
    default:
      return 'Importing…';
  }
}

export const first7 = (revision: string | undefined) => (revision ?? '').slice(0, 7);

/** The size of a hub file together with the side files that come with it. */
export const hub_file_bytes = (f: HubFile) => f.size + (f.data ?? []).reduce((sum, d) => sum + (d.size ?? 0), 0);
