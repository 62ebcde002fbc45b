// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { CameraFinder, type DiscoveredCamera } from '../src/cameras/CameraFinder';

const cam = (name: string, host: string, more: Partial<DiscoveredCamera> = {}): DiscoveredCamera => ({
  name,
  host,
  service: `http://${host}/onvif/device_service`,
  hardware: null,
  location: null,
  line: `${name}, rtsp://${host}:554/STREAM-PATH`,
  ...more,
});

/** A search whose replies the test hands out one by one. */
function searches() {
  const pending: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const search = vi.fn(() => new Promise((resolve, reject) => pending.push({ resolve, reject })));
  return {
    search,
    answer: async (v: unknown) => act(async () => pending.shift()!.resolve(v)),
    fail: async (e: unknown) => act(async () => pending.shift()!.reject(e)),
  };
}

describe('camera finder', () => {
  it('searches once, ticks every camera found and copies the ticked lines in list order', async () => {
    const s = searches();
    const copy = vi.fn(() => Promise.resolve());
    const { rerender } = render(<CameraFinder search={s.search} copy={copy} onClose={() => {}} />);
    rerender(<CameraFinder search={s.search} copy={copy} onClose={() => {}} />);
    expect(s.search).toHaveBeenCalledTimes(1);
    expect(screen.getByText('Asking every camera on this network to say hello…')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Search again' }) as HTMLButtonElement).disabled).toBe(true);

    await s.answer([cam('Dock', '10.0.0.5', { location: 'Hall 2', hardware: 'IPC-7' }), cam('Gate', '10.0.0.6'), cam('Yard', '10.0.0.7')]);
    expect(screen.getByText(/^3 cameras found\. Each row still needs its stream path/)).toBeTruthy();
    expect(screen.getByText('IPC-7')).toBeTruthy();
    expect(screen.getByText('10.0.0.5').closest('td')!.textContent).toBe('Dock · Hall 210.0.0.5');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Gate' }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy 2 rows' })));
    expect(copy).toHaveBeenCalledWith('Dock, rtsp://10.0.0.5:554/STREAM-PATH\nYard, rtsp://10.0.0.7:554/STREAM-PATH');
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();

    // Unticking everything hides the copy button; a new search ticks everything again.
    fireEvent.click(screen.getByRole('checkbox', { name: 'Dock' }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Yard' }));
    expect(screen.queryByRole('button', { name: /^Cop/ })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Search again' }));
    await s.answer([cam('Gate', '10.0.0.6')]);
    expect(screen.getByText(/^1 camera found\./)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Copy 1 row' })).toBeTruthy();
  });

  it('tells a failed search and an empty network apart, and keeps the button when the clipboard refuses', async () => {
    const s = searches();
    const copy = vi.fn(() => Promise.reject(new Error('denied')));
    const onClose = vi.fn();
    const { container } = render(<CameraFinder search={s.search} copy={copy} onClose={onClose} />);
    await s.fail('cannot reach the network to search it: Network is unreachable');
    expect(screen.getByText('cannot reach the network to search it: Network is unreachable')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Search again' }));
    await s.answer([]);
    expect(screen.getByText(/^No camera answered\./)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Search again' }));
    await s.answer([cam('Gate', '10.0.0.6')]);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy 1 row' })));
    expect(screen.getByRole('button', { name: 'Copy 1 row' })).toBeTruthy();
    fireEvent.click(container.querySelector('.backdrop')!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
