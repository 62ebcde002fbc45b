// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ApiClient } from '../src/client/client';
import { SplitCheck, look_alike_text, type SplitReport } from '../src/datasets/SplitCheck';
import { deferred, fakeBridge } from './fakes';

const report = (more: Partial<SplitReport> = {}): SplitReport => ({
  train: 8, check: 2, groups: 6, check_groups: 1, examples: [], look_alikes: 0, look_alike_examples: [],
  few_groups: false, joined_look_alikes: 0, ...more,
});

describe('split check texts', () => {
  it('words one look-alike in the singular and marks a cut list', () => {
    const one = look_alike_text(report({ look_alikes: 1, look_alike_examples: [{ check: 'a.jpg', train: 'b.jpg', similarity: 0.99 }] }));
    expect(one).toMatch(/^⚠ 1 check picture looks almost the same as a training picture \(a\.jpg ≈ b\.jpg\)\. The check/);
    const pairs = ['a', 'b', 'c'].map((n) => ({ check: n, train: `${n}2`, similarity: 0.98 }));
    const five = look_alike_text(report({ look_alikes: 5, look_alike_examples: pairs }));
    expect(five).toContain('⚠ 5 check pictures look almost the same as a training picture (a ≈ a2, b ≈ b2, c ≈ c2, …). ');
    expect(look_alike_text(report())).toBeUndefined();
  });
});

describe('SplitCheck', () => {
  function mount(answers: ((a: unknown) => unknown)[], props: { disabled?: boolean } = {}) {
    const asked: unknown[] = [];
    const fake = fakeBridge({ dataset_split: (a) => (asked.push(a), answers[asked.length - 1](a)) });
    const client = new ApiClient(fake.bridge);
    let group = 0;
    const view = (g: number) => (
      <SplitCheck client={client} dir="/d" group={g} setGroup={(n) => (group = n)} forModel="detector" refresh={1} {...props} />
    );
    const r = render(view(0));
    return { asked, rerender: (g: number) => r.rerender(view(g)), chosen: () => group, container: r.container };
  }

  it('shows only the counts sentence for a plain report, and the grouping choice calls back', async () => {
    const m = mount([() => report()]);
    expect(screen.getByText('Checking the split…')).toBeTruthy();
    await screen.findByText('No check picture looks like a copy of a training picture.');
    expect(m.asked[0]).toEqual({ dir: '/d', group: 0, forModel: 'detector' });
    expect(m.container.querySelector('.split-counts')!.textContent).toBe('8 training and 2 check pictures, from 6 groups (1 held back).');
    expect(m.container.querySelector('.train-split.warn')).toBeNull();
    fireEvent.change(screen.getByRole('combobox'), { target: { value: '-1' } });
    expect(m.chosen()).toBe(-1);
  });

  it('keeps the old report while a newer request runs, ignores a stale answer and adds a failure', async () => {
    const slow = deferred<unknown>();
    const m = mount([
      () => report({ examples: [['a', 3]], joined_look_alikes: 2, few_groups: true }),
      () => slow.promise,
      () => Promise.reject('cannot read /d'),
    ]);
    await screen.findByText(/Kept together, for example: a \(3\)\. 2 pictures joined a group/);
    expect(m.container.querySelector('.train-split.warn')).not.toBeNull();
    m.rerender(1);
    m.rerender(2);
    await screen.findByText('cannot read /d');
    await act(async () => slow.resolve(report({ train: 99 })));
    expect(screen.getByText(/^Kept together/)).toBeTruthy(); // the first report stays
    expect(m.container.querySelector('.split-counts')!.textContent).not.toContain('99');
    expect(m.asked).toHaveLength(3);
  });

  it('greys the choice while a training runs', async () => {
    mount([() => report()], { disabled: true });
    await screen.findByText('No check picture looks like a copy of a training picture.');
    expect((screen.getByRole('combobox') as HTMLSelectElement).disabled).toBe(true);
  });
});
