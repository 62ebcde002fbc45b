import { describe, expect, it } from 'vitest';
import { contained_rect, moved_enough, picture_fraction, pixel_tip_text, type PixelReading } from '../src/canvas/probe';

const reading = (extra: Partial<PixelReading>): PixelReading => ({
  x: 3,
  y: 4,
  width: 10,
  height: 10,
  rgb: [10, 20, 30],
  value: 18,
  unit: '',
  ...extra,
});

describe('probes on a contained thumbnail', () => {
  it('maps the pointer to picture fractions and leaves the letterbox bands off the picture', () => {
    // A 200 × 100 picture in a 200 × 200 element: drawn 200 × 100, centred with bands of 50 above and below.
    const drawn = contained_rect({ left: 10, top: 20, width: 200, height: 200 }, 400, 200);
    expect(drawn).toEqual({ left: 10, top: 70, width: 200, height: 100 });
    expect(picture_fraction(drawn, 110, 120)).toEqual([0.5, 0.5]);
    expect(picture_fraction(drawn, 10, 70)).toEqual([0, 0]);
    expect(picture_fraction(drawn, 210, 170)).toEqual([1, 1]);
    expect(picture_fraction(drawn, 110, 60)).toBeUndefined();
    expect(picture_fraction(drawn, 110, 190)).toBeUndefined();
    // A tall picture is centred across.
    expect(contained_rect({ left: 0, top: 0, width: 300, height: 100 }, 50, 100)).toEqual({ left: 125, top: 0, width: 50, height: 100 });
  });

  it('writes the tip for 8-bit and 16-bit readings', () => {
    expect(pixel_tip_text(reading({}))).toBe('x 3 y 4 · 10, 20, 30 · brightness 18');
    expect(pixel_tip_text(reading({ value: 1234, raw: 1234 }))).toBe('x 3 y 4 · 1234 (raw 1234)');
    expect(pixel_tip_text(reading({ value: 21.456, unit: '°C', raw: 29461 }))).toBe('x 3 y 4 · 21.46 °C (raw 29461)');
  });

  it('asks for an area once the pointer moved 4 px across or down', () => {
    const from = { x: 100, y: 100 };
    expect(moved_enough(from, { x: 103, y: 105 })).toBe(true);
    expect(moved_enough(from, { x: 103, y: 103 })).toBe(false);
    expect(moved_enough(from, { x: 96, y: 100 })).toBe(true);
  });
});
