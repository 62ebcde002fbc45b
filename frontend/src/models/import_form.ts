// The import form of an ONNX image classifier and the request it becomes.

export interface ImportFields {
  title: string;
  id: string;
  /** One class name per line. */
  classes: string;
  /** Picture size in pixels; 0 while the entry is empty. */
  resolution: number;
  mean: number[];
  std: number[];
  license: string;
}

export interface ImportRequest {
  id: string;
  title: string;
  block: 'ai.classify';
  classes: string[];
  resolution: number;
  mean: number[];
  std: number[];
  license: string;
}

export type PresetKey = 'imagenet' | 'half' | 'unit';

export const NORMALISE_PRESETS: { key: PresetKey; label: string; mean: number[]; std: number[] }[] = [
  { key: 'imagenet', label: 'ImageNet (most CNNs)', mean: [0.485, 0.456, 0.406], std: [0.229, 0.224, 0.225] },
  { key: 'half', label: '−1 to 1 (mean 0.5, std 0.5)', mean: [0.5, 0.5, 0.5], std: [0.5, 0.5, 0.5] },
  { key: 'unit', label: '0 to 1 (no normalisation)', mean: [0, 0, 0], std: [1, 1, 1] },
];

export const DEFAULT_RESOLUTION = 224;

const near = (a: readonly number[], b: readonly number[]) => a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) <= 0.0001);

/** The preset a mean/std pair matches, else "model" (as the model says). */
export function preset_of(mean: readonly number[], std: readonly number[]): PresetKey | 'model' {
  return NORMALISE_PRESETS.find((p) => near(mean, p.mean) && near(std, p.std))?.key ?? 'model';
}

/** Values with at most 4 decimals, joined by ", ". */
export const pair_text = (values: readonly number[]) => values.map((v) => String(Number(v.toFixed(4)))).join(', ');

/** A folder name for the models folder from a repository name or a file path. */
export function model_folder_name(text: string): string {
  const last = text.split(/[/\\]/).pop() ?? '';
  const name = last
    .replace(/\.onnx$/i, '')
    .toLowerCase()
    .replace(/[^a-z0-9._-]/g, '-')
    .replace(/^[-.]+|[-.]+$/g, '');
  return name === '' ? 'imported-model' : name;
}

/** The file's name without its folder and without ".onnx". */
export function onnx_title(path: string): string {
  return (path.split(/[/\\]/).pop() ?? '').replace(/\.onnx$/i, '');
}

export function class_names(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

export function import_request(fields: ImportFields): ImportRequest {
  const id = fields.id.trim();
  const title = fields.title.trim();
  const size = Math.round(fields.resolution);
  return {
    id,
    title: title === '' ? id : title,
    block: 'ai.classify',
    classes: class_names(fields.classes),
    resolution: !Number.isFinite(size) || size <= 0 ? DEFAULT_RESOLUTION : Math.min(2048, Math.max(16, size)),
    mean: [...fields.mean],
    std: [...fields.std],
    license: fields.license,
  };
}

export const FOLDER_PROBLEM = 'The folder name may use letters, digits, - _ and .';
export const CLASSES_PROBLEM = 'A classifier needs at least two class names.';

/** What stops the import, found before it is tried. */
export function import_problem(request: ImportRequest): string | undefined {
  if (!/^[A-Za-z0-9._-]+$/.test(request.id) || request.id.startsWith('.')) return FOLDER_PROBLEM;
  if (request.classes.length < 2) return CLASSES_PROBLEM;
  return undefined;
}

/** The form a look-up or a guess fills. */
export function filled_fields(
  id: string,
  title: string,
  reply: { classes?: string[] | null; resolution?: number | null; mean?: number[] | null; std?: number[] | null },
  license: string,
): ImportFields {
  const imagenet = NORMALISE_PRESETS[0];
  return {
    id,
    title,
    classes: (reply.classes ?? []).join('\n'),
    resolution: reply.resolution && reply.resolution > 0 ? reply.resolution : DEFAULT_RESOLUTION,
    mean: reply.mean?.length === 3 ? [...reply.mean] : [...imagenet.mean],
    std: reply.std?.length === 3 ? [...reply.std] : [...imagenet.std],
    license,
  };
}
