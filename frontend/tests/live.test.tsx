// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BlockActionsContext, type BlockActions } from '../src/canvas/actions';
import { FolderSteps } from '../src/canvas/FolderSteps';
import { PixelProbe } from '../src/canvas/PixelProbe';
import type { ParamSpec } from '../src/client/types';
import { ParamField } from '../src/params/ParamField';
import { stubElementBox } from './dom';

/** The command client as the shell would answer, one promise per call that the test settles. */
const fake = {
  inShell: true,
  hasWindow: true as boolean | undefined,
  window_services: async () => fake.hasWindow === true,
  pending: [] as { command: string; args: unknown[]; resolve: (v: unknown) => void; reject: (e: unknown) => void }[],
  call(command: string, ...args: unknown[]) {
    return new Promise((resolve, reject) => fake.pending.push({ command, args, resolve, reject }));
  },
  probe_pixel: (...a: unknown[]) => fake.call('probe_pixel', ...a),
  probe_area: (...a: unknown[]) => fake.call('probe_area', ...a),
  node_command: (...a: unknown[]) => fake.call('node_command', ...a),
  folder_pictures: (...a: unknown[]) => fake.call('folder_pictures', ...a),
  dialog_start: async (value: string) => (value === '' ? undefined : `/data/${value}`),
  dialog_open: (...a: unknown[]) => fake.call('dialog_open', ...a),
};
vi.mock('../src/client/client', async (original) => ({ ...(await original<object>()), api: () => fake }));

const calls = (command: string) => fake.pending.filter((p) => p.command === command);

beforeEach(() => {
  fake.pending = [];
  fake.hasWindow = true;
  stubElementBox(200, 100);
});
afterEach(() => vi.restoreAllMocks());

describe('pixel and area probes', () => {
  const thumbnail = () => {
    render(<PixelProbe node="cam" image="data:image/png;base64," alt="Live preview of cam" />);
    return document.querySelector('.probed') as HTMLElement;
  };

  it('keeps one pixel request in flight and shows the reply beside the point', async () => {
    const el = thumbnail();
    fireEvent.pointerMove(el, { clientX: 50, clientY: 25 });
    fireEvent.pointerMove(el, { clientX: 60, clientY: 30 });
    expect(calls('probe_pixel').map((c) => c.args)).toEqual([['cam', 0.25, 0.25]]);
    await act(async () => calls('probe_pixel')[0].resolve({ x: 1, y: 2, width: 4, height: 4, rgb: [9, 8, 7], value: 8, unit: '' }));
    const tip = document.querySelector('.probe-tip') as HTMLElement;
    expect(tip.textContent).toBe('x 1 y 2 · 9, 8, 7 · brightness 8');
    expect(tip.style.left).toBe('62px');
    expect(tip.style.top).toBe('37px');
    fireEvent.pointerMove(el, { clientX: 60, clientY: 30 });
    expect(calls('probe_pixel')).toHaveLength(2);
  });

  it('does not show a reply that arrives after the pointer left, and frees the slot on failure', async () => {
    const el = thumbnail();
    fireEvent.pointerMove(el, { clientX: 50, clientY: 25 });
    fireEvent.pointerLeave(el);
    await act(async () => calls('probe_pixel')[0].resolve({ x: 1, y: 2, width: 4, height: 4, rgb: [0, 0, 0], value: 0, unit: '' }));
    expect(document.querySelector('.probe-tip')).toBeNull();
    fireEvent.pointerMove(el, { clientX: 50, clientY: 25 });
    await act(async () => calls('probe_pixel')[1].reject('no frame'));
    fireEvent.pointerMove(el, { clientX: 51, clientY: 25 });
    expect(calls('probe_pixel')).toHaveLength(3);
  });

  it('asks for an area after a drag of 4 px or more, and shows its statistics', async () => {
    const el = thumbnail();
    fireEvent.pointerDown(el, { button: 0, clientX: 20, clientY: 20, pointerId: 1 });
    fireEvent.pointerMove(el, { clientX: 23, clientY: 23 });
    fireEvent.pointerUp(el, { clientX: 23, clientY: 23 });
    expect(calls('probe_area')).toHaveLength(0);

    fireEvent.pointerDown(el, { button: 0, clientX: 100, clientY: 50, pointerId: 1 });
    fireEvent.pointerMove(el, { clientX: 103, clientY: 55 });
    expect(document.querySelector('.probe-rect')).toBeTruthy();
    fireEvent.pointerUp(el, { clientX: 103, clientY: 55 });
    expect(calls('probe_area').map((c) => c.args)).toEqual([['cam', [0.5, 0.5], [0.515, 0.55]]]);
    const histogram = [4, 0, 2, ...Array(29).fill(0)];
    await act(async () =>
      calls('probe_area')[0].resolve({ rect: [10, 20, 14, 23], pixels: 12, min: 1.5, max: 30, mean: 12.345, std: 0.5, unit: 'mm', histogram }),
    );
    const panel = document.querySelector('.probe-area') as HTMLElement;
    expect(panel.querySelector('.pv-title')!.textContent).toBe('4×3 px · 12 values×');
    expect(panel.querySelector('.probe-range')!.textContent).toBe('1.50 mm30 mm');
    expect(panel.lastElementChild!.textContent).toBe('mean 12.35 mm · std 0.500');
    const bars = [...panel.querySelectorAll('rect')];
    expect(bars).toHaveLength(32);
    expect(bars[0].getAttribute('height')).toBe('1');
    expect(bars[2].getAttribute('height')).toBe('0.5');
    expect(bars[2].getAttribute('x')).toBe('2.1');
    fireEvent.click(screen.getByTitle('Close'));
    expect(document.querySelector('.probe-area')).toBeNull();
  });
});

describe('folder stepping buttons', () => {
  it('pause, step and play, keeping the shared paused set', async () => {
    const pausedSet = new Set<string>();
    const actions: BlockActions = {
      togglePreview: () => {},
      setPreviewPort: () => {},
      unsize: () => {},
      isPaused: (id) => pausedSet.has(id),
      setPaused: (id, on) => void (on ? pausedSet.add(id) : pausedSet.delete(id)),
    };
    const view = render(
      <BlockActionsContext.Provider value={actions}>
        <FolderSteps node="folder1" />
      </BlockActionsContext.Provider>,
    );
    fireEvent.click(screen.getByTitle('Pause on this picture: settings you change apply to it'));
    expect(pausedSet.has('folder1')).toBe(true);
    await act(async () => calls('node_command')[0].reject('gone'));
    fireEvent.click(screen.getByTitle('Next picture (and pause)'));
    fireEvent.click(screen.getByTitle('Play'));
    expect(pausedSet.has('folder1')).toBe(false);
    fireEvent.click(screen.getByTitle('Previous picture (and pause)'));
    expect(calls('node_command').map((c) => c.args)).toEqual([
      ['folder1', 'pause'],
      ['folder1', 'next'],
      ['folder1', 'play'],
      ['folder1', 'prev'],
    ]);
    view.unmount();
    // Shown again (a new run), the buttons read the set.
    render(
      <BlockActionsContext.Provider value={actions}>
        <FolderSteps node="folder1" />
      </BlockActionsContext.Provider>,
    );
    expect(screen.getByTitle('Play')).toBeTruthy();
  });
});

describe('parameter fields in the shell', () => {
  const folder: ParamSpec = { key: 'folder', label: 'Folder', type: 'path', directory: true, default: 'data/images' };
  const files: ParamSpec = { key: 'files', label: 'Only these images', type: 'files', extensions: ['png'], default: '' };

  it('sets the folder and the picked names together', async () => {
    const setMany = vi.fn();
    render(<ParamField spec={files} value={undefined} onChange={vi.fn()} siblings={{ folder: 'pics' }} setMany={setMany} projectPath={null} />);
    expect(screen.getByText('All images in the folder')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Choose…' }));
    await waitFor(() => expect(calls('dialog_open')).toHaveLength(1));
    expect(calls('dialog_open')[0].args[0]).toEqual({
      directory: false,
      multiple: true,
      filters: [{ name: 'png', extensions: ['png'] }],
      defaultPath: '/data/pics',
    });
    await act(async () => calls('dialog_open')[0].resolve(['C:\\x\\1.png', 'C:\\x\\10.png', 'C:\\x\\2.png']));
    expect(setMany).toHaveBeenCalledWith({ folder: 'C:\\x', files: '1.png\n2.png\n10.png' });
  });

  it('lists the picked names and clears them', () => {
    const change = vi.fn();
    const names = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'].map((n) => `${n}.png`).join('\n');
    render(<ParamField spec={files} value={names} onChange={change} projectPath={null} />);
    expect(screen.getByText('8 images picked')).toBeTruthy();
    expect(document.querySelector('.file-list-names')!.textContent).toBe('a.png, b.png, c.png, d.png, e.png, f.png … +2');
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(change).toHaveBeenCalledWith('');
  });

  it('previews a source folder and offers the subfolders that hold pictures', async () => {
    vi.useFakeTimers();
    try {
      function Source() {
        const [value, setValue] = useState<unknown>('C:\\data\\');
        return <ParamField spec={folder} value={value} onChange={setValue} projectPath={'C:\\p\\line.zorq'} showPictures />;
      }
      render(<Source />);
      expect(screen.getByRole('button', { name: 'Picture…' })).toBeTruthy();
      await act(async () => vi.advanceTimersByTime(300));
      expect(calls('folder_pictures').map((c) => c.args)).toEqual([['C:\\data\\', 'C:\\p\\line.zorq', 4]]);
      await act(async () =>
        calls('folder_pictures')[0].resolve({ exists: true, pictures: 0, first: [], thumbs: [], other_files: 1, below: [['a/b', 1200]] }),
      );
      expect(document.querySelector('.folder-preview')!.textContent).toMatch(/^No pictures directly in this folder \(1 other file\)\. Pictures are in:/);
      fireEvent.click(screen.getByRole('button', { name: `a/b (${(1200).toLocaleString()})` }));
      expect((screen.getByRole('textbox') as HTMLInputElement).value).toBe('C:\\data\\a\\b');
      await act(async () => vi.advanceTimersByTime(300));
      await act(async () => calls('folder_pictures')[1].resolve({ exists: false, pictures: 0, first: [], thumbs: [], other_files: 0, below: [] }));
      expect(screen.getByText("This folder doesn't exist.")).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('previews a dataset layout by what its subfolders hold, without offering them instead', async () => {
    vi.useFakeTimers();
    try {
      render(<ParamField spec={folder} value="bottle" onChange={vi.fn()} projectPath={null} showPictures="subfolders" />);
      await act(async () => vi.advanceTimersByTime(300));
      const below = [['ground_truth/broken', 20], ['test/broken', 20], ['test/good', 1200], ['train/good', 209]];
      await act(async () => calls('folder_pictures')[0].resolve({ exists: true, pictures: 0, first: [], thumbs: [], other_files: 1, below }));
      expect(document.querySelector('.folder-preview')!.textContent).toBe(
        `Pictures in its subfolders: ground_truth/broken (20), test/broken (20), test/good (${(1200).toLocaleString()}), train/good (209)`,
      );
      expect(screen.queryByRole('button', { name: /train\/good/ })).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('offers no dialogs without a window, yet still previews the folder', async () => {
    fake.hasWindow = false;
    vi.useFakeTimers();
    try {
      render(
        <>
          <ParamField spec={folder} value="pics" onChange={vi.fn()} projectPath={null} showPictures />
          <ParamField spec={files} value="a.png" onChange={vi.fn()} projectPath={null} />
          <ParamField spec={{ key: 'out', label: 'Out', type: 'path', directory: false, save: true, default: 'x.csv' }} value={undefined} onChange={vi.fn()} projectPath={null} />
        </>,
      );
      await act(async () => vi.advanceTimersByTime(300));
      expect(screen.queryByRole('button', { name: /Browse|Picture|Choose/ })).toBeNull();
      expect(screen.getByRole('button', { name: 'Clear' })).toBeTruthy();
      expect(calls('folder_pictures')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('offers drawing for a shape when the editor gives a draw action', () => {
    const draw = vi.fn();
    render(
      <ParamField
        spec={{ key: 'line', label: 'Line', type: 'shape', shape: 'line', default: '' }}
        value={undefined}
        onChange={vi.fn()}
        onDraw={draw}
        projectPath={null}
      />,
    );
    const button = screen.getByRole('button', { name: '✎ Draw' });
    expect(button.title).toBe('Draw the line on a picture from the camera');
    fireEvent.click(button);
    expect(draw).toHaveBeenCalled();
  });
});
