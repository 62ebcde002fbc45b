// Value rules of the parameter editors.
import { common_folder, natural_order, path_below } from '../client/display';
import type { ParamSpec } from '../client/types';

export const shown_value = (spec: ParamSpec, value: unknown): unknown => (value === undefined ? spec.default : value);

function same_json(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

/** Set by the user and not equal to the default ("5" and 5 differ). */
export function is_changed(spec: ParamSpec, value: unknown): boolean {
  return value !== undefined && !same_json(value, spec.default);
}

/** The number an integer field stores: the nearest whole number, halves up. */
export function integer_value(n: number): number {
  return Math.floor(n + 0.5);
}

/** The value a number input's text gives, or undefined when it is no number (the value stays). */
export function number_input_value(text: string, integer: boolean): number | undefined {
  if (text.trim() === '') return undefined;
  const n = Number(text);
  if (!Number.isFinite(n)) return undefined;
  return integer ? integer_value(n) : n;
}

export function default_text(value: unknown): string {
  if (value === undefined || value === null || value === '') return 'empty';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

export function reset_tooltip(spec: ParamSpec): string {
  return `Changed from the default (${default_text(spec.default)}); click to reset`;
}

/** Path choosers of models and outputs start in the models folder. */
export function models_flag(spec: ParamSpec): boolean {
  return spec.key === 'model' || spec.key === 'out' || (typeof spec.default === 'string' && spec.default.startsWith('models/'));
}

/** A save dialog's folder part (joined with "/") and file name of the current value. */
export function save_parts(value: string): { folder: string; file: string } {
  const parts = value.split(/[\\/]/);
  const file = parts.pop() ?? '';
  return { folder: parts.join('/'), file };
}

export function proposed_save_path(start: string | undefined, file: string): string | undefined {
  if (!start) return file === '' ? undefined : file;
  if (file === '') return start;
  return `${start}${start.includes('\\') ? '\\' : '/'}${file}`;
}

/** The folder text of a subfolder offered by the folder preview, in the folder text's own separator. */
export function subfolder_value(folder: string, sub: string): string {
  const sep = folder.includes('\\') ? '\\' : '/';
  return `${folder.replace(/[\\/]+$/, '')}${sep}${sub.split('/').join(sep)}`;
}

/** Names of a picked-file list, one per line. */
export function picked_names(value: unknown): string[] {
  if (typeof value !== 'string') return [];
  return value
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

export function picked_count_text(count: number): string {
  if (count === 0) return 'All images in the folder';
  return `${count} ${count === 1 ? 'image' : 'images'} picked`;
}

/** What a pick of several files sets: their common folder (when any) and their names below it. */
export function picked_files(paths: readonly string[]): { folder: string; files: string } {
  const folder = common_folder([...paths]);
  const names = paths.map((p) => path_below(folder, p)).sort(natural_order);
  return { folder, files: names.join('\n') };
}

/** The file dialog's filter for a list of extensions; none without extensions. */
export function extension_filters(extensions: readonly string[] | undefined): { name: string; extensions: string[] }[] | undefined {
  if (!extensions || extensions.length === 0) return undefined;
  return [{ name: extensions.join(', '), extensions: [...extensions] }];
}
