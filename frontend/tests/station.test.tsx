// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { EmbeddingMapDialog } from '../src/evaluation/EmbeddingMapDialog';
import { class_slots, hour_window, map_xy, pass_tone, pct1, possibly_mislabelled, scale_ticks, type MapPoint } from '../src/evaluation/station';

afterEach(cleanup);

const hours = (busy: number[]) => Array.from({ length: 24 }, (_, hour) => ({ hour, passed: busy.includes(hour) ? 3 : 0, failed: 0 }));
const point = (cls: string, extra: Partial<MapPoint> = {}): MapPoint => ({ x: 0, y: 0, class: cls, check: false, path: `/p/${cls}`, agree: 1, ...extra });

describe('station sums', () => {
  it('widens the hour window to eight hours', () => {
    expect(hour_window(hours([14]))).toEqual([10, 17]);
    expect(hour_window(hours([1]))).toEqual([0, 7]);
    expect(hour_window(hours([23]))).toEqual([16, 23]);
    expect(hour_window(hours([3, 20]))).toEqual([3, 20]);
    expect(hour_window(hours([]))).toBeNull();
  });

  it('tones the pass rate and writes percentages', () => {
    expect(pass_tone(40, 41)).toBe('warning');
    expect(pct1(40, 41)).toBe('97.6%');
    expect(pass_tone(98, 100)).toBe('good');
    expect(pass_tone(89, 100)).toBe('critical');
    expect(pass_tone(0, 0)).toBeUndefined();
    expect(pct1(1, 0)).toBe('–');
    expect(scale_ticks(1)).toEqual([0, 1]);
    expect(scale_ticks(9)).toEqual([0, 5, 9]);
  });

  it('gives the seven largest of nine classes their own colour and the rest one shared slot', () => {
    const points: MapPoint[] = [];
    'abcdefghi'.split('').forEach((c, i) => {
      for (let k = 0; k < 10 - i; k++) points.push(point(c));
    });
    const { slot } = class_slots(points);
    expect([...'abcdefg'].map((c) => slot.get(c))).toEqual([1, 2, 3, 4, 5, 6, 7]);
    expect([slot.get('h'), slot.get('i')]).toEqual([0, 0]);
    expect(class_slots([point('b'), point('a')]).slot.get('a')).toBe(1);
  });

  it('places points with up meaning larger y and lists odd ones by agreement', () => {
    expect(map_xy(-1, 1)).toEqual([14, 14]);
    expect(map_xy(1, -1)).toEqual([546, 546]);
    const odd = possibly_mislabelled([point('a', { agree: 0.4, neighbours_say: 'b' }), point('a'), point('c', { agree: 0, neighbours_say: 'a' })]);
    expect(odd.map((p) => p.class)).toEqual(['c', 'a']);
  });
});

describe('picture map dialog', () => {
  it('shows progress, then the map with the mislabelled pictures', async () => {
    let finish: (v: unknown) => void = () => {};
    let progress: (p: unknown) => void = () => {};
    let calls = 0;
    const map = (_args: unknown, onProgress: (p: unknown) => void) => {
      calls++;
      progress = onProgress;
      return new Promise((ok) => (finish = ok));
    };
    render(<EmbeddingMapDialog folder="pics" classes={[]} projectPath={null} map={map} thumbnail={async () => 'data:image/jpeg;base64,'} stop={async () => null} onClose={() => {}} />);
    screen.getByText('Loading the backbone…');
    progress({ stage: 'features', done: 3, total: 12 });
    await screen.findByText('Reading pictures: 3 of 12');
    progress({ stage: 'layout', done: 25, total: 750 });
    await screen.findByText('Laying out the map…');
    finish([point('red', { x: 1, y: 0.5 }), point('red', { check: true }), point('blue', { agree: 0, neighbours_say: 'red', path: '/p/odd' })]);
    await screen.findByText('Possibly mislabelled (1)');
    screen.getByText('filed as blue · looks like red');
    screen.getByText('3 pictures');
    expect(document.querySelectorAll('circle.map-dot.check')).toHaveLength(1);
    expect(document.querySelectorAll('circle.map-dot.odd')).toHaveLength(1);
    fireEvent.mouseEnter(document.querySelector('circle[data-path="/p/odd"]')!);
    await waitFor(() => screen.getByText('0% of its nearest pictures are blue; most are red'));
    expect(calls).toBe(1);
  });
});
