// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { moment_seconds, ShapeEditor, type GrabbedFrame } from '../src/shapes/ShapeEditor';
import { stubElementBox } from './dom';

const frame: GrabbedFrame = { image: 'data:image/jpeg;base64,', width: 200, height: 100, from: 'cam', at_seconds: 2.25 };

function editor(shape: 'polygon' | 'line', text = '', picture = vi.fn(async (_s: number) => frame)) {
  const save = vi.fn();
  const close = vi.fn();
  render(<ShapeEditor shape={shape} title="Zone · zone1" text={text} picture={picture} onSave={save} onClose={close} />);
  const stage = screen.getByTestId('shape-stage');
  const click = (x: number, y: number, button = 0) => {
    fireEvent.pointerDown(stage, { button, clientX: x, clientY: y, pointerId: 1 });
    fireEvent.pointerUp(stage, { button, clientX: x, clientY: y, pointerId: 1 });
  };
  const footer = () => document.querySelector('.shape-footer .mono')!.textContent;
  return { save, close, stage, click, footer, picture };
}

beforeEach(() => {
  stubElementBox(200, 100);
});
afterEach(() => vi.restoreAllMocks());

describe('shape editor', () => {
  it('fetches a picture for moment 0 and describes it', async () => {
    const { picture } = editor('polygon');
    expect(screen.getByText('Getting a picture from the camera…')).toBeTruthy();
    await act(async () => {});
    expect(picture).toHaveBeenCalledWith(0);
    expect(screen.getByAltText('Frame from cam')).toBeTruthy();
    expect(screen.getByText('picture from cam · 200×100 · at 2.3 s')).toBeTruthy();
  });

  it('shows a failed picture and still lets the points be drawn and saved', async () => {
    const { click, save, footer } = editor('polygon', '', vi.fn(async () => Promise.reject(new Error('`zone1` has no camera upstream'))));
    await act(async () => {});
    expect(screen.getByText('No picture: `zone1` has no camera upstream')).toBeTruthy();
    click(20, 10);
    click(180, 10);
    expect(screen.getByText('A zone needs at least 3 corners (2 so far).')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    click(100, 90);
    expect(footer()).toBe('0.1,0.1; 0.9,0.1; 0.5,0.9');
    expect(screen.getByText('Ready: Save (Enter) or keep adjusting. Backspace removes the last point.')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(save).toHaveBeenCalledWith('0.1,0.1; 0.9,0.1; 0.5,0.9');
  });

  it('starts a line again on a third click, and swaps its sides', async () => {
    const { click, footer } = editor('line');
    await act(async () => {});
    click(20, 50);
    click(180, 50);
    expect(footer()).toBe('0.1,0.5; 0.9,0.5');
    const [a, b] = [...document.querySelectorAll('.shape-side')];
    expect(a.textContent).toBe('A');
    expect(Number(a.getAttribute('y'))).toBeLessThan(Number(b.getAttribute('y')));
    fireEvent.click(screen.getByRole('button', { name: '⇄ Swap A/B' }));
    expect(footer()).toBe('0.9,0.5; 0.1,0.5');
    const swapped = document.querySelectorAll('.shape-side');
    expect(Number(swapped[0].getAttribute('y'))).toBeGreaterThan(Number(swapped[1].getAttribute('y')));
    click(100, 0);
    expect(footer()).toBe('0.5,0');
    expect(screen.getByText('A line needs exactly 2 points.')).toBeTruthy();
  });

  it('drags a point, deletes one with a right-click and removes the last with Backspace', async () => {
    const { stage, footer } = editor('polygon', '0.1,0.1; 0.5,0.1; 0.5,0.5; 0.1,0.5');
    await act(async () => {});
    const points = () => [...document.querySelectorAll('circle.shape-point')];
    fireEvent.pointerDown(points()[0], { button: 0, clientX: 20, clientY: 10, pointerId: 1 });
    fireEvent.pointerMove(stage, { clientX: 0, clientY: 0 });
    fireEvent.pointerUp(stage, { clientX: 0, clientY: 0 });
    expect(footer()).toBe('0,0; 0.5,0.1; 0.5,0.5; 0.1,0.5');
    fireEvent.contextMenu(points()[1]);
    expect(footer()).toBe('0,0; 0.5,0.5; 0.1,0.5');
    fireEvent.contextMenu(stage);
    expect(points()).toHaveLength(3);
    fireEvent.keyDown(window, { key: 'Backspace' });
    expect(footer()).toBe('0,0; 0.5,0.5');
  });

  it('leaves typing in the moment field alone but still closes on Escape', async () => {
    const { close, footer, picture } = editor('polygon', '0.1,0.1; 0.5,0.1; 0.5,0.5');
    await act(async () => {});
    const moment = screen.getByRole('spinbutton', { name: 'Picture at' });
    moment.focus();
    fireEvent.keyDown(moment, { key: 'Backspace' });
    expect(footer()).toBe('0.1,0.1; 0.5,0.1; 0.5,0.5');
    fireEvent.change(moment, { target: { value: '4' } });
    fireEvent.click(screen.getByRole('button', { name: '↻ Show' }));
    expect(picture).toHaveBeenLastCalledWith(4);
    fireEvent.keyDown(moment, { key: 'Escape' });
    expect(close).toHaveBeenCalled();
  });

  it('keeps only the newest picture request', async () => {
    let answer: (f: GrabbedFrame) => void = () => {};
    const first = new Promise<GrabbedFrame>((ok) => (answer = ok));
    const picture = vi.fn((s: number) => (s === 0 ? first : Promise.resolve({ ...frame, from: 'video', at_seconds: 7 })));
    editor('polygon', '', picture);
    const moment = screen.getByRole('spinbutton', { name: 'Picture at' });
    fireEvent.change(moment, { target: { value: '7' } });
    fireEvent.submit(moment.closest('form')!);
    await act(async () => {});
    await act(async () => answer(frame));
    expect(screen.getByAltText('Frame from video')).toBeTruthy();
  });

  it.each([
    ['', 0],
    ['abc', 0],
    ['-3', 0],
    ['12', 12],
  ])('reads the moment %j as %d s', (text, seconds) => {
    expect(moment_seconds(text)).toBe(seconds);
  });
});
