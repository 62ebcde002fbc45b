// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ApiClient } from '../src/client/client';
import type { DatasetEntry, LabelBox } from '../src/datasets/records';
import {
  box_counts,
  detector_estimate,
  detector_event,
  detector_fraction,
  detector_output,
  detector_problem,
  detector_progress_text,
  detector_start,
  epochs_value,
  few_classes,
  time_text,
  train_label,
  type DetectorStatus,
  type DetectorTrainState,
} from '../src/training/detector';
import { DetectorTrainPanel } from '../src/training/DetectorTrainPanel';
import { deferred, fakeBridge } from './fakes';

const box = (label: string): LabelBox => ({ label, x1: 0.1, y1: 0.1, x2: 0.2, y2: 0.2 });
let n = 0;
function entry(reviewed: boolean, labels: string[] = []): DatasetEntry {
  n++;
  return {
    id: `e${n}`, image: `images/e${n}.jpg`, width: 64, height: 48, source: 'cam', frame: n, video_s: null,
    time: '2026-01-01T00:00:00Z', node: 'collect', reason: 'every', boxes: labels.map(box), reviewed, verdict: null,
  };
}
const status = (more: Partial<DetectorStatus> = {}): DetectorStatus => ({
  installed: true, download_gb: 3, disk_gb: 6, root: '/data/training', gpu: 'Stand-in', problem: null, ...more,
});

/** 12 reviewed pictures with 30 scratches and one dent, two unreviewed. */
function twelve(): DatasetEntry[] {
  const list: DatasetEntry[] = [];
  for (let i = 0; i < 12; i++) list.push(entry(true, i === 0 ? ['dent', 'crack'] : []));
  for (let i = 0; i < 30; i++) list[i % 12].boxes.push(box('scratch'));
  list.push(entry(false, ['chip']), entry(false));
  return list;
}

describe('detector counts and problems', () => {
  it('counts boxes of reviewed pictures, the dataset’s classes first', () => {
    const counts = box_counts(twelve(), ['scratch', 'dent', 'unused']);
    expect(counts).toEqual({ reviewed: 12, unreviewed: 2, classes: [['scratch', 30], ['dent', 1], ['crack', 1]] });
    expect(few_classes(counts)).toEqual(['scratch', 'dent', 'crack']);
    expect(detector_problem(status(), counts)).toBeNull();
  });

  it('names the first thing that blocks training', () => {
    const nine = Array.from({ length: 9 }, () => entry(true, ['dent']));
    const bare = Array.from({ length: 10 }, () => entry(true));
    const cases: [DetectorStatus | null, DatasetEntry[], string | null][] = [
      [status({ problem: 'Training a detector needs an NVIDIA GPU (none was found)' }), twelve(), 'Training a detector needs an NVIDIA GPU (none was found)'],
      [status(), nine, 'Label and accept (Enter) at least 10 pictures first.'],
      [null, nine, 'Label and accept (Enter) at least 10 pictures first.'],
      [status(), bare, 'No accepted picture has boxes yet.'],
      [status(), twelve(), null],
    ];
    for (const [s, entries, want] of cases) expect(detector_problem(s, box_counts(entries, []))).toBe(want);
  });

  it('limits typed epochs and labels the train button', () => {
    const cases: [string, number][] = [['0', 1], ['900', 500], ['', 1], ['abc', 1], ['12', 12], ['7.6', 8]];
    for (const [text, want] of cases) expect(epochs_value(text), text).toBe(want);
    expect(train_label(status({ installed: false, download_gb: 2.5 }), false)).toBe('Download (2.5 GB) and train');
    expect(train_label(status({ installed: false }), true)).toBe('Train again');
    expect(train_label(status(), false)).toBe('Train');
    expect(train_label(null, false)).toBe('Train');
    expect([detector_output('/data/datasets/pcb/'), detector_output('')]).toEqual(['models/pcb-detector', 'models/dataset-detector']);
  });
});

const run = (events: Record<string, unknown>[]): DetectorTrainState => events.reduce(detector_event, detector_start());

describe('detector progress', () => {
  it('follows the progress events', () => {
    const cases: [Record<string, unknown>[], string][] = [
      [[], 'Preparing the pictures…'],
      [[{ event: 'exported', train: 40, valid: 10, augmented: 0 }], 'Exported 40 training and 10 check pictures'],
      [[{ event: 'exported', train: 40, valid: 10, augmented: 80 }], 'Exported 40 training (+80 changed copies) and 10 check pictures'],
      [[{ event: 'installing', message: 'Resolved 1 package' }], 'Installing the training environment (one time)…'],
      [[{ event: 'setup', device: 'cuda:0' }], 'Preparing RF-DETR on cuda:0…'],
      [[{ event: 'epoch_start', epoch: 2, epochs: 10, steps: 50 }], 'Training · epoch 2 of 10'],
      [[{ event: 'stopping' }], 'Stopping after this step; the best model so far is kept…'],
      [[{ event: 'exporting' }], 'Saving the model…'],
      [[{ event: 'exporting' }, { event: 'done', out: '/x' }], 'Saving the model…'],
    ];
    for (const [events, want] of cases) expect(detector_progress_text(run(events))).toBe(want);
  });

  it('keeps the last four install lines and clears them when PyTorch starts', () => {
    const lines = ['a', 'b', 'c', 'd', 'e'].map((message) => ({ event: 'installing', message }));
    expect(run(lines).install).toEqual(['b', 'c', 'd', 'e']);
    expect(run([...lines, { event: 'loading' }])).toMatchObject({ install: [], stage: 'Starting PyTorch…' });
  });

  it('places the bar and estimates the time left', () => {
    const half = run([{ event: 'step', epoch: 3, epochs: 10, step: 50, steps: 100, elapsed: 0 }]);
    expect(detector_fraction(half)).toBe(0.25);
    expect(detector_fraction(run([{ event: 'epoch_start', epoch: 1, epochs: 10, steps: 0 }]))).toBe(0);
    expect(detector_fraction(detector_start())).toBeNull();
    const two = run([
      { event: 'epoch', epoch: 1, epochs: 10, map50: 0.4, map: 0.2, loss: 2, elapsed: 60 },
      { event: 'epoch', epoch: 2, epochs: 10, map50: 0.55, map: 0.3, loss: 1.5, elapsed: 120 },
    ]);
    expect(detector_estimate(two)).toBe(480);
    expect(time_text(480)).toBe('8 min');
    expect(time_text(89.4)).toBe('89 s');
    expect(detector_estimate(half)).toBe(0);
    expect(detector_progress_text({ ...two, stage: 'Training' })).toBe('Training · epoch 2 of 10 · finds 55% of objects so far · about 8 min left (less if it stops early)');
  });

  it('charts only the finite values of an epoch', () => {
    const s = run([
      { event: 'epoch_start', epoch: 1, epochs: 3, steps: 10 },
      { event: 'epoch', epoch: 1, epochs: 3, map50: null, map: 0.1, loss: 2, elapsed: 5 },
      { event: 'epoch', epoch: 2, epochs: 3, map50: 0.5, loss: null, elapsed: 10 },
    ]);
    expect(s.map50).toEqual([0, 0.5]);
    expect(s.step).toBe(10);
    expect(Object.fromEntries(s.curves.series.map((x) => [x.name, x.points]))).toEqual({
      'mAP50-95': [[1, 0.1]],
      loss: [[1, 2]],
      mAP50: [[2, 0.5]],
    });
    expect(s.curves.series.find((x) => x.name === 'loss')?.lower_is_better).toBe(true);
  });
});

function studio(reply: () => unknown) {
  const training = deferred<unknown>();
  const fake = fakeBridge({
    detector_training_status: reply,
    train_detector: () => training.promise,
    dataset_split: () => ({ train: 9, check: 3, groups: 12, check_groups: 3, examples: [], look_alikes: 0, look_alike_examples: [], few_groups: false, joined_look_alikes: 0 }),
    stop_training: () => null,
  });
  return { ...fake, training, client: new ApiClient(fake.bridge) };
}

describe('detector panel', () => {
  it('trains with its settings, shows the live state and the stopped result', async () => {
    const s = studio(() => status({ installed: false }));
    const added: string[] = [];
    const running: boolean[] = [];
    render(
      <DetectorTrainPanel
        client={s.client}
        datasetDir="/data/datasets/pcb"
        entries={twelve()}
        classes={['scratch', 'dent']}
        projectPath="/p/a.zorq"
        addBlock={(m) => added.push(m)}
        back={() => {}}
        onRunning={(r) => running.push(r)}
      />,
    );
    await act(async () => {});
    screen.getByText(/Few examples of scratch, dent, crack: the detector will miss many of them\./);
    expect(screen.getAllByText('1 box', { selector: 'td' })).toHaveLength(2);
    expect(screen.getByText('30 boxes').closest('tr')?.className).toBe('few');
    fireEvent.change(screen.getByRole('spinbutton', { name: 'Epochs' }), { target: { value: '900' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Download (3 GB) and train' })));
    expect(s.calls.find(([c]) => c === 'train_detector')?.[1]).toEqual({
      datasetDir: '/data/datasets/pcb', out: 'models/pcb-detector', projectPath: '/p/a.zorq', epochs: 500, group: 0, augment: '',
    });
    expect((screen.getByRole('button', { name: '← All pictures' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      s.emit('zorq://train-detector', { event: 'epoch_start', epoch: 1, epochs: 4, steps: 10 });
      s.emit('zorq://train-detector', { event: 'epoch', epoch: 1, epochs: 4, map50: 0.5, map: 0.25, loss: 1, elapsed: 30 });
    });
    screen.getByText('Training · epoch 1 of 4 · finds 50% of objects so far · about 2 min left (less if it stops early)');
    screen.getByRole('img', { name: 'mAP50 by epoch' });
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    expect(s.calls.some(([c]) => c === 'stop_training')).toBe(true);
    await act(async () =>
      s.training.resolve({ stopped: true, valid: 3, map50: 0.5, map: 0.25, train: 9, epochs: 1, seconds: 95, classes: ['scratch', 'dent'], dir: '/p/models/pcb-detector', model_param: 'models/pcb-detector' }),
    );
    expect(screen.getByText(/^Stopped; the best model so far is saved\./).closest('p')?.textContent).toBe(
      'Stopped; the best model so far is saved. On 3 held-back pictures it found 50% of the objects with a well-placed box (mAP@50; stricter mAP@50:95 25%). Trained on 9 pictures for 1 epoch in 2 min.',
    );
    screen.getByRole('button', { name: 'Train again' });
    fireEvent.click(screen.getByRole('button', { name: 'Add Detect to the graph' }));
    expect(added).toEqual(['models/pcb-detector']);
    expect(running).toEqual([true, false]);
    expect(s.listening('zorq://train-detector')).toBe(0);
  });

  it('shows the status problem and keeps training off', async () => {
    // A blocking problem also hides the few-examples advice; a failed status only keeps training off.
    const cases: [() => unknown, string, boolean][] = [
      [() => status({ problem: 'Training a detector needs an NVIDIA GPU (none was found)' }), 'Training a detector needs an NVIDIA GPU (none was found)', false],
      [() => Promise.reject('the detector-training files are missing from this installation'), 'the detector-training files are missing from this installation', true],
    ];
    for (const [reply, text, advice] of cases) {
      const s = studio(reply);
      const { unmount } = render(
        <DetectorTrainPanel client={s.client} datasetDir="/d" entries={twelve()} classes={[]} projectPath={null} addBlock={() => {}} back={() => {}} />,
      );
      await act(async () => {});
      screen.getByText(text);
      expect((screen.getByRole('button', { name: 'Train' }) as HTMLButtonElement).disabled).toBe(true);
      expect(screen.queryByText(/^Few examples/) !== null).toBe(advice);
      unmount();
    }
  });
});
