import { describe, expect, it } from 'vitest';
import { parse_shape_text, print_shape_text, shape_problem, side_marks, type Point } from '../src/shapes/shape_text';

describe('shape text', () => {
  it('reads points and writes them back the same', () => {
    const text = '0.2,0.2; 0.8,0.2; 0.8,0.8';
    expect(parse_shape_text(text)).toEqual([
      [0.2, 0.2],
      [0.8, 0.2],
      [0.8, 0.8],
    ]);
    expect(print_shape_text(parse_shape_text(text))).toBe(text);
  });

  it.each([
    ['a coordinate out of range and a piece with one number', '0.25,0.250; 1.5,0.3; 0.1', [[0.25, 0.25]]],
    ['spaces, signs and exponents', ' 0 , 1 ;+0.5,5e-1', [[0, 1], [0.5, 0.5]]],
    ['three numbers in a piece', '0.1,0.2,0.3; 0.4,0.5', [[0.4, 0.5]]],
    ['empty parts and words', ',; 0.1,; abc,0.2; 0x1,0; 0.3,0.4', [[0.3, 0.4]]],
    ['negative numbers', '-0.1,0.5; 0.1,-0', [[0.1, -0]]],
    ['nothing', '', []],
  ])('drops pieces that are no point: %s', (_name, text, points) => {
    expect(parse_shape_text(text)).toEqual(points);
  });

  it.each([
    [[[0.12345, 0.9996]], '0.123,1'],
    [[[0.5, 0.125]], '0.5,0.125'],
    [[[1.7, -0.2]], '1,0'],
    [[[0.0004, 0.1]], '0,0.1'],
    [
      [
        [0.1, 0.2],
        [0.3, 0.4],
      ],
      '0.1,0.2; 0.3,0.4',
    ],
  ] as [Point[], string][])('prints %j as %s', (points, text) => {
    expect(print_shape_text(points)).toBe(text);
  });

  it('says what a zone or a line still needs', () => {
    const p: Point = [0.1, 0.1];
    expect(shape_problem('polygon', [p, p])).toBe('A zone needs at least 3 corners (2 so far).');
    expect(shape_problem('polygon', [])).toBe('A zone needs at least 3 corners (0 so far).');
    expect(shape_problem('polygon', [p, p, p])).toBeUndefined();
    expect(shape_problem('line', [p])).toBe('A line needs exactly 2 points.');
    expect(shape_problem('line', [p, p, p])).toBe('A line needs exactly 2 points.');
    expect(shape_problem('line', [p, p])).toBeUndefined();
  });

  it('puts side A on the left of the walking direction and B on the right', () => {
    const ltr = side_marks([0.2, 0.5], [0.8, 0.5], 16 / 9);
    expect(ltr.a[1]).toBeCloseTo(0.44);
    expect(ltr.b[1]).toBeCloseTo(0.56);
    const swapped = side_marks([0.8, 0.5], [0.2, 0.5], 16 / 9);
    expect(swapped.a[1]).toBeGreaterThan(0.5);

    // A vertical line going down has A on the screen's right; the offset is in the picture's true proportions.
    const down = side_marks([0.5, 0.2], [0.5, 0.8], 2);
    expect(down.a[0]).toBeCloseTo(1.06);
    expect(down.b[0]).toBeCloseTo(0.94);
    // Held inside the picture.
    const edge = side_marks([0, 0], [1, 0], 1);
    expect(edge.a).toEqual([0.5, 0]);
  });
});
