// The canvas redrawn as an SVG drawing (what is shown, in canvas coordinates), for reports.
import { file_name } from '../client/display';

export const EXPORT_MARGIN = 24;
export const PNG_SCALE = 2;
export const EXPORT_FILTERS = [
  { name: 'PNG picture', extensions: ['png'] },
  { name: 'SVG drawing', extensions: ['svg'] },
];

export interface View {
  x: number;
  y: number;
  zoom: number;
}

export interface GraphPicture {
  svg: string;
  width: number;
  height: number;
}

interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

const SKIPPED_TEXT = 'button, textarea, input, select, .react-flow__resize-control, .probe-tip, .port-value';

export const xml_escape = (text: string) =>
  text.replace(/[<>&"']/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;', "'": '&apos;' })[c]!);

const transparent = (colour: string) => colour === '' || colour === 'transparent' || /^rgba\(.*,\s*0\)$/.test(colour);
const num = (text: string, fallback: number) => {
  const v = parseFloat(text);
  return Number.isFinite(v) ? v : fallback;
};
const r2 = (v: number) => Math.round(v * 100) / 100;

function shown(el: Element): boolean {
  const style = getComputedStyle(el);
  return style.display !== 'none' && style.visibility !== 'hidden' && el.getClientRects().length > 0;
}

/** The proposed file: "{project name without .zorq}.png" in the start folder. */
export function proposed_export_path(start: string | undefined, projectPath: string | null): string {
  let name = projectPath ? file_name(projectPath).replace(/\.zorq$/i, '') : 'Untitled';
  if (name === '') name = 'graph';
  if (!start) return `${name}.png`;
  const sep = start.includes('\\') ? '\\' : '/';
  return `${start}${/[\\/]$/.test(start) ? '' : sep}${name}.png`;
}

/** A chosen path without a picture ending gets ".png". */
export const export_path = (chosen: string) => (/\.(svg|png)$/i.test(chosen) ? chosen : `${chosen}.png`);

/** Lines of `text` no wider than `width` (+1) when measured in `font`. */
export function wrap_text(text: string, width: number, measure: (s: string) => number): string[] {
  const out: string[] = [];
  for (const raw of text.split('\n')) {
    const pieces = raw.match(/\s+|\S+/g) ?? [];
    let line = '';
    for (const piece of pieces) {
      const candidate = line + piece;
      if (/^\s+$/.test(piece) || measure(candidate.trimEnd()) <= width + 1 || line.trim() === '') line = candidate;
      else {
        out.push(line.trimEnd());
        line = piece;
      }
    }
    out.push(line.trimEnd());
  }
  return out;
}

let measurer: CanvasRenderingContext2D | null | undefined;
function measure_in(font: string): (s: string) => number {
  measurer ??= document.createElement('canvas').getContext('2d');
  const ctx = measurer;
  if (!ctx) return (s) => s.length * 7;
  return (s) => {
    ctx.font = font;
    return ctx.measureText(s).width;
  };
}

function own_text(el: Element): string {
  let t = '';
  for (const n of el.childNodes) if (n.nodeType === Node.TEXT_NODE) t += n.textContent ?? '';
  return t;
}

/** The SVG drawing of the shown canvas items, or undefined when nothing is shown. */
export function export_graph_picture(root: HTMLElement, view: View): GraphPicture | undefined {
  const base = root.getBoundingClientRect();
  const at = (el: Element): Box => {
    const r = el.getBoundingClientRect();
    return {
      left: (r.left - base.left - view.x) / view.zoom,
      top: (r.top - base.top - view.y) / view.zoom,
      width: r.width / view.zoom,
      height: r.height / view.zoom,
    };
  };
  const items = [...root.querySelectorAll('.react-flow__node')].filter(shown);
  if (items.length === 0) return undefined;
  const boxes = items.map(at);
  const left = Math.min(...boxes.map((b) => b.left)) - EXPORT_MARGIN;
  const top = Math.min(...boxes.map((b) => b.top)) - EXPORT_MARGIN;
  const width = Math.ceil(Math.max(...boxes.map((b) => b.left + b.width)) + EXPORT_MARGIN - left);
  const height = Math.ceil(Math.max(...boxes.map((b) => b.top + b.height)) + EXPORT_MARGIN - top);

  const parts: string[] = [];
  const background = getComputedStyle(root).backgroundColor;
  parts.push(`<rect x="${r2(left)}" y="${r2(top)}" width="${width}" height="${height}" fill="${transparent(background) ? '#ffffff' : background}"/>`);

  for (const path of root.querySelectorAll('.react-flow__edge-path')) {
    const d = path.getAttribute('d');
    if (!d) continue;
    const style = getComputedStyle(path);
    const stroke = style.stroke && style.stroke !== 'none' ? style.stroke : '#888888';
    parts.push(`<path d="${xml_escape(d)}" fill="none" stroke="${stroke}" stroke-width="${num(style.strokeWidth, 1.5) || 1.5}"/>`);
  }

  const family = getComputedStyle(document.body).fontFamily.replace(/"/g, "'");
  const ordered = items
    .map((el, i) => ({ el, i, z: num(getComputedStyle(el).zIndex, 0) }))
    .sort((a, b) => a.z - b.z || a.i - b.i);
  for (const { el } of ordered) {
    const box = el.querySelector('.block, .note, .group-frame') ?? el;
    const b = at(box);
    const s = getComputedStyle(box);
    const dash = s.borderTopStyle === 'dashed' ? ' stroke-dasharray="6 4"' : '';
    parts.push(
      `<rect x="${r2(b.left)}" y="${r2(b.top)}" width="${r2(b.width)}" height="${r2(b.height)}" rx="${num(s.borderTopLeftRadius, 0)}"` +
        ` fill="${transparent(s.backgroundColor) ? 'none' : s.backgroundColor}" stroke="${s.borderTopColor}"` +
        ` stroke-width="${num(s.borderTopWidth, 0) || 1}"${dash}/>`,
    );
    const category = box.classList.contains('block') ? s.getPropertyValue('--cat').trim() : '';
    if (category) parts.push(`<rect x="${r2(b.left)}" y="${r2(b.top)}" width="${r2(b.width)}" height="3" rx="1.5" fill="${category}"/>`);
    for (const img of box.querySelectorAll('img')) {
      const src = img.getAttribute('src') ?? '';
      if (!src.startsWith('data:') || !shown(img)) continue;
      const p = at(img);
      parts.push(
        `<image href="${xml_escape(src)}" x="${r2(p.left)}" y="${r2(p.top)}" width="${r2(p.width)}" height="${r2(p.height)}" preserveAspectRatio="xMidYMid meet"/>`,
      );
    }
    for (const handle of box.querySelectorAll('.react-flow__handle')) {
      if (!shown(handle)) continue;
      const p = at(handle);
      const fill = getComputedStyle(handle).backgroundColor;
      parts.push(`<circle cx="${r2(p.left + p.width / 2)}" cy="${r2(p.top + p.height / 2)}" r="${r2(p.width / 2)}" fill="${fill}"/>`);
    }
    const texts: [Element, string][] = [];
    for (const t of box.querySelectorAll('*')) {
      if (t.closest(SKIPPED_TEXT) || !shown(t)) continue;
      const text = own_text(t);
      if (text.trim() !== '') texts.push([t, text]);
    }
    if (box.classList.contains('note')) {
      const area = box.querySelector('textarea');
      if (area && area.value !== '') texts.push([area, area.value]);
    }
    for (const [t, text] of texts) parts.push(...text_lines(t, text, at(t), family));
  }
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${r2(left)} ${r2(top)} ${width} ${height}" width="${width}" height="${height}">` +
    parts.join('') +
    '</svg>';
  return { svg, width, height };
}

function text_lines(el: Element, text: string, box: Box, family: string): string[] {
  const s = getComputedStyle(el);
  const size = num(s.fontSize, 12);
  const lineHeight = num(s.lineHeight, 1.3 * size);
  const weight = s.fontWeight || '400';
  const right = s.textAlign === 'right' || s.textAlign === 'end';
  const lines =
    box.height > 1.5 * lineHeight || text.includes('\n')
      ? wrap_text(text, box.width, measure_in(`${weight} ${size}px ${family}`))
      : [text.replace(/\s+/g, ' ').trim()];
  const out: string[] = [];
  lines.forEach((line, k) => {
    if (line === '') return;
    const y = box.top + (k + 0.5) * lineHeight + 0.35 * size;
    const x = right ? box.left + box.width : box.left;
    out.push(
      `<text x="${r2(x)}" y="${r2(y)}" font-family="${xml_escape(family)}" font-size="${size}" font-weight="${weight}" fill="${s.color}"` +
        `${right ? ' text-anchor="end"' : ''}>${xml_escape(line)}</text>`,
    );
  });
  return out;
}

/** The drawing as a PNG at twice its size, Base64 without the data URL head. */
export async function svg_png_base64(picture: GraphPicture): Promise<string> {
  const url = URL.createObjectURL(new Blob([picture.svg], { type: 'image/svg+xml' }));
  try {
    const img = new Image();
    await new Promise<void>((resolve, reject) => {
      img.onload = () => resolve();
      img.onerror = () => reject(new Error('could not draw the picture'));
      img.src = url;
    });
    const canvas = document.createElement('canvas');
    canvas.width = Math.ceil(picture.width * PNG_SCALE);
    canvas.height = Math.ceil(picture.height * PNG_SCALE);
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('could not draw the picture');
    ctx.scale(PNG_SCALE, PNG_SCALE);
    ctx.drawImage(img, 0, 0, picture.width, picture.height);
    return canvas.toDataURL('image/png').replace(/^data:image\/png;base64,/, '');
  } finally {
    URL.revokeObjectURL(url);
  }
}

/** The UTF-8 bytes of a text as Base64. */
export function utf8_base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}
