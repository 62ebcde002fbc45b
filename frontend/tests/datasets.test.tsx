// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ApiClient } from '../src/client/client';
import { DatasetBrowser } from '../src/datasets/DatasetBrowser';
import { box_at_point, box_handle_at, drag_box, type DatasetEntry, type LabelBox } from '../src/datasets/records';
import { deferred, fakeBridge } from './fakes';

const box = (label: string, x1: number, y1: number, x2: number, y2: number, score?: number): LabelBox =>
  score === undefined ? { label, x1, y1, x2, y2 } : { label, x1, y1, x2, y2, score };

describe('box geometry', () => {
  it('finds the smallest box under a point, the later one on ties', () => {
    const boxes = [box('a', 0, 0, 100, 100), box('b', 10, 10, 30, 30), box('c', 30, 30, 10, 10)];
    expect(box_at_point(boxes, { x: 20, y: 20 })).toBe(2);
    expect(box_at_point(boxes, { x: 50, y: 50 })).toBe(0);
    expect(box_at_point(boxes, { x: 150, y: 50 })).toBeUndefined();
    expect(box_at_point(boxes, { x: 103, y: 50 }, 5)).toBe(0);
  });

  it('names the handle near an edge or corner', () => {
    const b = box('a', 10, 10, 50, 50);
    const cases: [number, number, string | undefined][] = [
      [10, 10, 'nw'], [50, 9, 'ne'], [11, 50, 'sw'], [52, 48, 'se'],
      [30, 10, 'n'], [30, 50, 's'], [10, 30, 'w'], [50, 30, 'e'], [30, 30, undefined], [70, 30, undefined],
    ];
    for (const [x, y, h] of cases) expect(box_handle_at(b, { x, y }, 3), `${x},${y}`).toBe(h);
  });

  it('keeps a moved box whole inside the picture and turns a box dragged past its opposite edge', () => {
    const b = box('a', 10, 10, 50, 30);
    expect(drag_box(b, 'move', 100, -100, 80, 60)).toMatchObject({ x1: 40, x2: 80, y1: 0, y2: 20 });
    expect(drag_box(b, 'w', 60, 0, 80, 60)).toMatchObject({ x1: 50, x2: 70 });
    expect(drag_box(b, 'se', 100, 100, 80, 60)).toMatchObject({ x2: 80, y2: 60 });
  });
});

function entry(id: string, more: Partial<DatasetEntry> = {}): DatasetEntry {
  return {
    id, image: `images/${id}.jpg`, width: 200, height: 100, source: 'cam', frame: 1, video_s: null,
    time: '2026-01-01T00:00:00Z', node: 'collect', reason: 'every', boxes: [], reviewed: false, verdict: null, ...more,
  };
}

/** A studio stand-in holding one dataset; saves can be held back by the test. */
function studio(entries: DatasetEntry[], classes: string[] = ['scratch']) {
  const saves: { args: Record<string, unknown>; done: ReturnType<typeof deferred<unknown>> }[] = [];
  const fake = fakeBridge({
    dataset_open: () => ({ dir: '/d', created: 't', classes, entries: structuredClone(entries), damaged: 0 }),
    dataset_thumbnail: () => 'data:image/jpeg;base64,AA==',
    dataset_image: () => 'data:image/jpeg;base64,AA==',
    dataset_set_verdicts: (a) => {
      const { ids, verdict } = a as { ids: string[]; verdict: string | null };
      return ids.map((id) => ({ ...entries.find((e) => e.id === id)!, verdict }));
    },
    dataset_remove: (a) => (a as { ids: string[] }).ids.length,
    dataset_save_labels: (a) => {
      const done = deferred<unknown>();
      saves.push({ args: a as Record<string, unknown>, done });
      return done.promise;
    },
  });
  const client = new ApiClient(fake.bridge);
  return { ...fake, client, saves };
}

async function open(s: ReturnType<typeof studio>) {
  await act(async () => {
    render(<DatasetBrowser client={s.client} folder="set" title="Dataset · d1" projectPath={null} onClose={() => {}} />);
  });
}

const tiles = () => [...document.querySelectorAll('.dataset-tile')].map((t) => t.getAttribute('data-id'));
const key = async (k: string, init: KeyboardEventInit = {}) => act(async () => void fireEvent.keyDown(window, { key: k, ...init }));

describe('dataset browser', () => {
  it('imports a typed folder once, whether Enter or Import asks, until the folder changes', async () => {
    const held: DatasetEntry[] = [];
    const fake = fakeBridge({
      dataset_open: () => ({ dir: '/d', created: 't', classes: [], entries: structuredClone(held), damaged: 0 }),
      dataset_thumbnail: () => 'data:image/jpeg;base64,AA==',
      dataset_import_yolo: (a) => {
        const from = (a as { images: string }).images;
        for (let i = 0; i < 3; i++) held.push(entry(`${from.slice(1)}${i}`));
        return { pictures: 3, boxes: 0, unlabelled: 3, skipped: [], classes: [] };
      },
    });
    await open({ ...fake, client: new ApiClient(fake.bridge), saves: [] });
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: '⤓ Add pictures…' })));
    const folder = screen.getByRole('textbox', { name: 'Folder with the pictures' });
    fireEvent.change(folder, { target: { value: '/photos' } });
    await act(async () => void fireEvent.keyDown(folder, { key: 'Enter' }));
    await act(async () => void fireEvent.keyDown(folder, { key: 'Enter' }));
    const button = screen.getByRole('button', { name: '✓ Imported' });
    await act(async () => void fireEvent.click(button));
    expect(tiles()).toHaveLength(3);
    expect(fake.calls.filter(([c]) => c === 'dataset_import_yolo')).toHaveLength(1);
    fireEvent.change(folder, { target: { value: '/more' } });
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Import' })));
    expect(tiles()).toHaveLength(6);
  });

  it('shows tiles newest first, filters by tag and pages by 120', async () => {
    const many = Array.from({ length: 300 }, (_, i) => entry(`p${String(i).padStart(3, '0')}`, i < 2 ? { verdict: 'ok', reviewed: true } : {}));
    const s = studio(many);
    await open(s);
    expect(screen.getByText('300 pictures')).toBeTruthy();
    expect(tiles()).toHaveLength(120);
    expect(tiles()[0]).toBe('p299');
    fireEvent.click(screen.getByText('Show more (180 left)'));
    expect(tiles()).toHaveLength(240);
    expect(screen.getByText('Show more (60 left)')).toBeTruthy();
    // No NG chip while nothing is NG.
    expect(screen.queryByText('NG')).toBeNull();
    fireEvent.click(screen.getByText('Reviewed'));
    expect(tiles()).toEqual(['p001', 'p000']);
  });

  it("shows a picture's stored original name on its tile", async () => {
    const s = studio([entry('20260101_cam_000001', { reason: 'timer', name: 'part-7.png' }), entry('plain', { reason: 'timer' })]);
    await open(s);
    const tile = (id: string) => document.querySelector(`.dataset-tile[data-id="${id}"]`)!;
    expect(tile('20260101_cam_000001').querySelector('.dataset-caption')!.textContent).toBe('timer · part-7.png');
    expect(tile('20260101_cam_000001').getAttribute('title')).toBe('part-7.png\n20260101_cam_000001\n2026-01-01T00:00:00Z');
    expect(tile('plain').querySelector('.dataset-caption')!.textContent).toBe('timer');
    expect(tile('plain').getAttribute('title')).toBe('plain\n2026-01-01T00:00:00Z');
  });

  it('selects with Ctrl and then with plain clicks, and marks the selection', async () => {
    const s = studio([entry('a'), entry('b'), entry('c')]);
    await open(s);
    const tile = (id: string) => document.querySelector(`.dataset-tile[data-id="${id}"]`)!;
    fireEvent.click(tile('a'), { ctrlKey: true });
    fireEvent.click(tile('b'));
    expect(document.querySelectorAll('.dataset-tile.selected')).toHaveLength(2);
    await act(async () => void fireEvent.click(screen.getByText('Mark NG')));
    expect(s.calls.at(-1)).toEqual(['dataset_set_verdicts', { dir: '/d', ids: ['a', 'b'], verdict: 'ng' }]);
    expect(document.querySelectorAll('.dataset-verdict.ng')).toHaveLength(2);
    expect(document.querySelectorAll('.dataset-tile.selected')).toHaveLength(0);
  });
});

describe('label editor', () => {
  it('draws with the current class, saves in order and keeps saving after a failure', async () => {
    const s = studio([entry('old'), entry('new')]);
    await open(s);
    fireEvent.click(document.querySelector('.dataset-tile[data-id="new"]')!);
    expect(screen.getByText(/^1 \/ 2 · every · cam frame 1 · 2026-01-01 00:00:00 UTC · 200×100$/)).toBeTruthy();
    const canvas = document.querySelector('svg.label-canvas')!;
    const drag = (x1: number, y1: number, x2: number, y2: number, init: PointerEventInit = {}) => {
      fireEvent.pointerDown(canvas, { button: 0, clientX: x1, clientY: y1, ...init });
      fireEvent.pointerMove(canvas, { clientX: x2, clientY: y2, ...init });
      fireEvent.pointerUp(canvas, { button: 0, clientX: x2, clientY: y2, ...init });
    };
    drag(10, 10, 60.4, 40.6);
    expect(document.querySelectorAll('.label-box.selected')).toHaveLength(1);
    drag(30, 20, 40, 25); // moves the selected box by (10, 5)
    await key('o');
    expect(s.saves).toHaveLength(1); // the later saves wait for the first
    await act(async () => s.saves[0].done.reject('disk full'));
    expect(screen.getByText('disk full')).toBeTruthy();
    await act(async () => s.saves[1].done.resolve({ entry: entry('new'), classes: ['scratch'] }));
    expect(screen.queryByText('disk full')).toBeNull();
    expect(s.saves.map((x) => x.args.boxes)).toEqual([
      [box('scratch', 10, 10, 60, 41)],
      [box('scratch', 20, 15, 70, 46)],
      [box('scratch', 20, 15, 70, 46)],
    ]);
    expect(s.saves[2].args.verdict).toBe('ok');

    // A short press on empty picture clears the selection; Delete then deletes the picture.
    drag(150, 90, 151, 90);
    expect(document.querySelectorAll('.label-box.selected')).toHaveLength(0);
    await act(async () => s.saves[2].done.resolve({ entry: entry('new'), classes: ['scratch'] }));
    await key('Delete');
    expect(s.calls.some(([c, a]) => c === 'dataset_remove' && JSON.stringify(a) === '{"dir":"/d","ids":["new"]}')).toBe(true);
    expect(screen.getByText(/^1 \/ 1 · /)).toBeTruthy();
  });

  it('asks for a class before drawing and stays on the last picture when it is accepted', async () => {
    const s = studio([entry('only', { boxes: [box('dent', 0, 0, 50, 50, 0.7)] })], []);
    await open(s);
    fireEvent.click(document.querySelector('.dataset-tile')!);
    expect(screen.getByText('1 suggested box: click one to fix or delete it, Enter accepts the rest')).toBeTruthy();
    await key('Enter');
    expect(s.saves[0].args).toMatchObject({ boxes: [box('dent', 0, 0, 50, 50)], reviewed: true });
    await act(async () => s.saves[0].done.resolve({ entry: entry('only', { reviewed: true }), classes: [] }));
    expect(screen.getByText('✓ Reviewed')).toBeTruthy();
    const canvas = document.querySelector('svg.label-canvas')!;
    fireEvent.pointerDown(canvas, { button: 0, clientX: 100, clientY: 60 });
    fireEvent.pointerUp(canvas, { button: 0, clientX: 150, clientY: 90 });
    expect(screen.getByText('Add a class first (+ Class below), then drag on the picture to draw a box.')).toBeTruthy();
    expect(s.saves).toHaveLength(1);
  });
});
