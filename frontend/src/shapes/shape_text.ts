// Zones and lines as text: points "x,y" as fractions of the picture, joined by "; ".

export type Point = [number, number];
export type ShapeKind = 'polygon' | 'line';

const NUMBER = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?$/i;

function read_number(text: string): number | undefined {
  const t = text.trim();
  if (!NUMBER.test(t)) return undefined;
  const n = Number(t);
  return Number.isFinite(n) ? n : undefined;
}

/** Points of a shape text; pieces that are not two numbers in 0..1 are dropped. */
export function parse_shape_text(text: string): Point[] {
  const points: Point[] = [];
  for (const piece of text.split(';')) {
    const numbers = piece.split(',').map(read_number);
    if (numbers.length !== 2) continue;
    const [x, y] = numbers;
    if (x === undefined || y === undefined) continue;
    if (x < 0 || x > 1 || y < 0 || y > 1) continue;
    points.push([x, y]);
  }
  return points;
}

function coordinate_text(v: number): string {
  const held = Math.min(1, Math.max(0, v));
  const rounded = Math.round(held * 1000) / 1000;
  return String(rounded === 0 ? 0 : rounded);
}

export function print_shape_text(points: readonly Point[]): string {
  return points.map(([x, y]) => `${coordinate_text(x)},${coordinate_text(y)}`).join('; ');
}

/** The reason a point list is not a shape of its kind yet, or undefined when it is one. */
export function shape_problem(shape: ShapeKind, points: readonly Point[]): string | undefined {
  if (shape === 'line') return points.length === 2 ? undefined : 'A line needs exactly 2 points.';
  return points.length >= 3 ? undefined : `A zone needs at least 3 corners (${points.length} so far).`;
}

/**
 * Where the side letters of a line stand, in drawing units (one unit high, `aspect` wide):
 * A on the left of someone walking from point 1 to point 2 on screen (y grows downwards), B on the right.
 */
export function side_marks(p1: Point, p2: Point, aspect: number, distance = 0.06): { a: Point; b: Point } {
  const x1 = p1[0] * aspect;
  const y1 = p1[1];
  const x2 = p2[0] * aspect;
  const y2 = p2[1];
  const dx = x2 - x1;
  const dy = y2 - y1;
  const length = Math.hypot(dx, dy);
  const nx = length > 0 ? dy / length : 0;
  const ny = length > 0 ? -dx / length : 0;
  const mx = (x1 + x2) / 2;
  const my = (y1 + y2) / 2;
  const hold = (x: number, y: number): Point => [Math.min(aspect, Math.max(0, x)), Math.min(1, Math.max(0, y))];
  return { a: hold(mx + nx * distance, my + ny * distance), b: hold(mx - nx * distance, my - ny * distance) };
}
