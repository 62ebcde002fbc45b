// Display texts of paths and values shared by the canvas, the editors and the status chip.
import type { PortValueValue } from './types';

function components(path: string): string[] {
  return path.split(/[\\/]/);
}

function separatorOf(path: string): string {
  return path.includes('\\') ? '\\' : '/';
}

const DRIVE = /^[A-Za-z]:$/;

export function is_absolute_path(path: string): boolean {
  return /^[A-Za-z]:[\\/]/.test(path) || path.startsWith('/') || path.startsWith('\\\\');
}

export function short_path(raw: string, projectDir?: string | null): string {
  const path = raw.trim();
  if (!is_absolute_path(path)) return path;
  const parts = components(path).filter((c) => c !== '');
  if (projectDir) {
    const base = components(projectDir.trim()).filter((c) => c !== '');
    if (
      base.length > 0 &&
      parts.length > base.length &&
      base.every((c, i) => c.toLowerCase() === parts[i].toLowerCase())
    ) {
      return parts.slice(base.length).join('/');
    }
  }
  if (path.length <= 32 || parts.length <= 3) return path;
  const sep = separatorOf(path);
  let head = '';
  if (DRIVE.test(parts[0])) head = parts[0];
  else if (path.startsWith('\\\\')) head = `\\\\${parts[0]}`;
  return `${head}${sep}…${sep}${parts.slice(-2).join(sep)}`;
}

const PATH_IN_TEXT = /(?:[A-Za-z]:[\\/]|\\\\)[^\s"'`,;|·()<>]*/g;

export function short_paths_in_text(text: string, projectDir?: string | null): string {
  return text.replace(PATH_IN_TEXT, (found) => {
    const tail = /[.:]*$/.exec(found)?.[0] ?? '';
    const path = found.slice(0, found.length - tail.length);
    return short_path(path, projectDir) + tail;
  });
}

export function common_folder(paths: string[]): string {
  if (paths.length === 0) return '';
  const folders = paths.map((p) => components(p).slice(0, -1));
  let shared = folders[0];
  for (const f of folders.slice(1)) {
    let n = 0;
    while (n < shared.length && n < f.length && shared[n].toLowerCase() === f[n].toLowerCase()) n++;
    shared = shared.slice(0, n);
  }
  const joined = shared.join(separatorOf(paths[0]));
  return DRIVE.test(joined) ? `${joined}\\` : joined;
}

export function path_below(base: string, path: string): string {
  const skip = components(base).filter((c) => c !== '').length;
  return components(path)
    .filter((c) => c !== '')
    .slice(skip)
    .join('/');
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
export function natural_order(a: string, b: string): number {
  return collator.compare(a, b);
}

export function parent_folder(path: string | null | undefined): string | undefined {
  if (!path) return undefined;
  const parts = components(path);
  if (parts.length < 2) return undefined;
  return parts.slice(0, -1).join(separatorOf(path));
}

/** The last component of a path. */
export function file_name(path: string): string {
  const parts = components(path);
  return parts[parts.length - 1];
}

// "1 picture", "2 pictures".
export function count_text(n: number, one: string, many: string): string {
  return `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;
}

export function number_text(n: number): string {
  if (Number.isInteger(n)) return String(n);
  const size = Math.abs(n);
  return n.toFixed(size >= 100 ? 1 : size >= 1 ? 2 : 3);
}

export function value_text(value: unknown): string {
  if (typeof value === 'number') return number_text(value);
  if (typeof value === 'string') return value;
  if (value === true || value === false || value === null) return String(value);
  if (Array.isArray(value)) {
    if (value.length > 6) return `[${value.length} values]`;
    return `[${value.map(value_text).join(', ')}]`;
  }
  return JSON.stringify(value) ?? String(value);
}

export function data_entries(data: unknown): [string, unknown][] {
  if (data !== null && typeof data === 'object' && !Array.isArray(data)) {
    return Object.entries(data as Record<string, unknown>);
  }
  return [['value', data]];
}

export function port_value_summary(value: PortValueValue): string {
  const v = value as Record<string, unknown>;
  switch (value.type) {
    case 'detections': {
      const count = Number(v.count);
      return `${count} detection${count === 1 ? '' : 's'}`;
    }
    case 'model':
      return `model: ${String(v.folder)}`;
    case 'picture':
      return `${String(v.width)}×${String(v.height)} picture`;
    case 'event':
      return `${String(v.kind)}: ${data_entries(v.data)
        .slice(0, 3)
        .map(([key, item]) => `${key} ${value_text(item)}`)
        .join(' · ')}`;
    default:
      return String(value.type);
  }
}

/** Byte counts of the data move. */
export function size_text(bytes: number): string {
  const GB = 2 ** 30;
  const MB = 2 ** 20;
  if (bytes >= GB) return `${(bytes / GB).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(bytes / MB))} MB`;
}
