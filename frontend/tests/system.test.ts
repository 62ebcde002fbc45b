import { describe, expect, it } from 'vitest';
import { crash_report_text, gpu_chip_look, gpu_progress_text } from '../src/system/SystemViews';

const base = { active: false, source: null, supported: true, gpu: null, installed: null, available: 'v1', download_bytes: 0 } as const;

describe('GPU chip', () => {
  it.each([
    [{ ...base, active: true, source: 'system' as const, gpu: 'T4' }, '⚡ GPU ready', 'ok', 'Using NVIDIA libraries already on this system (T4)'],
    [{ ...base, active: true, source: 'pack' as const }, '⚡ GPU ready', 'ok', 'NVIDIA acceleration active on this GPU'],
    [{ ...base, installed: 'v1', gpu: 'T4' }, '⚡ Restart to use GPU', 'warn', 'The NVIDIA pack is installed; restart ZORQ Studio to load it'],
    [{ ...base, gpu: 'T4' }, '⚡ Enable GPU', 'offer', 'T4 found: install NVIDIA acceleration'],
    [{ ...base, supported: false, gpu: 'T4' }, 'CPU only', 'idle', "T4 found, but this build of ZORQ can't install NVIDIA acceleration; ZORQ runs on the CPU"],
    [base, 'CPU only', 'idle', 'No NVIDIA GPU found; ZORQ runs on the CPU'],
  ])('%o', (status, label, tone, tip) => {
    expect(gpu_chip_look(status)).toEqual({ label, tone, tip });
  });

  it('names the stage and sizes in GB', () => {
    expect(gpu_progress_text(null)).toBe('Starting…');
    expect(gpu_progress_text({ stage: 'download', archive: 'cudnn', done: 2 ** 29, total: 2 ** 31 })).toBe('Downloading cudnn — 0.5 GB of 2.0 GB');
    expect(gpu_progress_text({ stage: 'verify', archive: 'a', done: 0, total: 0 })).toBe('Checking a — 0.0 GB of 0.0 GB');
    expect(gpu_progress_text({ stage: 'extract', archive: 'a', done: 0, total: 0 })).toBe('Unpacking a — 0.0 GB of 0.0 GB');
  });
});

describe('crash report text', () => {
  it('lists every report and leaves out what is absent', () => {
    const text = crash_report_text([
      { id: '1', kind: 'panic', time: 0, app_version: '0.2.7', os: 'linux x86_64', message: 'boom', location: 'a.cpp:1', thread: 'main', backtrace: 'f()', log_tail: 'line' },
      { id: '2', kind: 'unclean_exit', time: 1.5, app_version: '0.2.7', os: 'linux x86_64', message: 'gone' },
    ]);
    expect(text).toBe(
      'panic · ZORQ 0.2.7 · linux x86_64 · 1970-01-01T00:00:00.000Z\nboom\nat a.cpp:1 (thread main)\n\nBacktrace:\nf()\n\nLog:\nline' +
        '\n\n────────\n\n' +
        'unclean_exit · ZORQ 0.2.7 · linux x86_64 · 1970-01-01T00:00:01.500Z\ngone',
    );
  });
});
