// Readings of the pixel and area probes, and where a contained thumbnail is drawn.
import { number_text } from '../client/display';

/** Reply of "probe_pixel". */
export interface PixelReading {
  x: number;
  y: number;
  width: number;
  height: number;
  rgb: [number, number, number];
  value: number | null;
  unit: string;
  raw?: number;
}

/** Reply of "probe_area". */
export interface AreaStats {
  rect: [number, number, number, number];
  pixels: number;
  min: number | null;
  max: number | null;
  mean: number | null;
  std: number | null;
  unit: string;
  histogram: number[];
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The picture's rectangle when drawn contained (aspect kept, centred) in the element's box. */
export function contained_rect(element: Box, pictureWidth: number, pictureHeight: number): Box {
  if (pictureWidth <= 0 || pictureHeight <= 0) return { ...element };
  const scale = Math.min(element.width / pictureWidth, element.height / pictureHeight);
  const width = pictureWidth * scale;
  const height = pictureHeight * scale;
  return {
    left: element.left + (element.width - width) / 2,
    top: element.top + (element.height - height) / 2,
    width,
    height,
  };
}

/** The fractions of the picture under a point, or undefined off the picture. */
export function picture_fraction(drawn: Box, x: number, y: number): [number, number] | undefined {
  if (drawn.width <= 0 || drawn.height <= 0) return undefined;
  const fx = (x - drawn.left) / drawn.width;
  const fy = (y - drawn.top) / drawn.height;
  if (fx < 0 || fx > 1 || fy < 0 || fy > 1) return undefined;
  return [fx, fy];
}

const num = (v: number | null | undefined) => (typeof v === 'number' && Number.isFinite(v) ? number_text(v) : '–');

/** The tip's text after its colour swatch. */
export function pixel_tip_text(r: PixelReading): string {
  const head = `x ${r.x} y ${r.y} · `;
  if (r.raw === undefined || r.raw === null) {
    const [red, green, blue] = r.rgb;
    return `${head}${red}, ${green}, ${blue} · brightness ${num(r.value)}`;
  }
  return `${head}${num(r.value)}${r.unit ? ` ${r.unit}` : ''} (raw ${r.raw})`;
}

export function with_unit(value: number | null, unit: string): string {
  return unit ? `${num(value)} ${unit}` : num(value);
}

export { num as reading_text };

/** A press and release that moved less than this many pixels both ways is no area. */
export const AREA_MIN_MOVE = 4;

export function moved_enough(from: { x: number; y: number }, to: { x: number; y: number }): boolean {
  return !(Math.abs(to.x - from.x) < AREA_MIN_MOVE && Math.abs(to.y - from.y) < AREA_MIN_MOVE);
}
