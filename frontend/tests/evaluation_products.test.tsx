// @vitest-environment jsdom
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { EvaluationResults } from '../src/evaluation/EvaluationResults';
import type { EvaluationReport, EvaluationRow } from '../src/evaluation/results';

let n = 0;
const row = (product: string, truth: 'good' | 'bad', score: number): EvaluationRow => ({
  source: 'set', frame: ++n, part: `${product}_${n}.png`, product, truth, recognised: product, a: { score },
});

// The cups' scores sit lower than the bowls': one border gets one product wrong, a border per product gets both right.
const report: EvaluationReport = {
  dir: '/r', running: false, border: 0.5, truth_from: 'folder names', a_name: 'set',
  rows: [row('cup', 'good', 0.1), row('cup', 'bad', 0.3), row('bowl', 'good', 0.6), row('bowl', 'bad', 0.9)],
};

async function open(applied: [string, number][][], heat = true) {
  const view = render(
    <EvaluationResults
      title="Results · ev"
      read={async () => structuredClone(report)}
      image={async () => ''}
      applyBorder={(b) => `one ${b}`}
      applyProductBorders={async (pairs) => {
        applied.push(pairs);
        return 'written';
      }}
      heatmap={heat ? (close) => <div role="dialog" aria-label="Heatmaps against masks"><button onClick={close}>shut</button></div> : undefined}
      onClose={() => {}}
    />,
  );
  await act(async () => {});
  return view;
}

const tile = (label: string) => screen.getByText(label, { selector: '.eval-tile .muted' }).parentElement!.querySelector('b')!.textContent;

describe('evaluation results by product', () => {
  it('gives each product its own border, moves the picked one and writes them all', async () => {
    const applied: [string, number][][] = [];
    await open(applied);
    expect(tile('Right')).toBe('50.0%');
    const table = screen.getByRole('heading', { name: 'By product' }).nextElementSibling as HTMLElement;
    expect(within(table).getAllByRole('row').map((r) => r.textContent)).toEqual([
      'ProductPartsGood passedDefects caughtRecognisedBorder',
      'bowl20 / 11 / 12 / 20.500',
      'cup21 / 10 / 12 / 20.500',
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Best border for each product' }));
    expect(tile('Right')).toBe('100.0%');
    screen.getByText('Base border');
    screen.getByText(/^Each product has its own border/);
    expect(within(table).getAllByRole('cell', { name: /^0\.\d{3}$/ }).map((c) => c.textContent)).toEqual(['0.750', '0.200']);

    fireEvent.click(within(table).getByText('cup'));
    screen.getByText('Border for cup');
    screen.getByText(/^Showing only cup\./);
    fireEvent.change(screen.getByRole('slider', { name: 'Border' }), { target: { value: '0.25' } });
    expect(within(table).getAllByRole('cell', { name: /^0\.\d{3}$/ }).map((c) => c.textContent)).toEqual(['0.750', '0.250']);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Use these borders' })));
    expect(applied).toEqual([
      [
        ['bowl', 0.75],
        ['cup', 0.25],
      ],
    ]);
    screen.getByText('written');
    fireEvent.click(screen.getByRole('button', { name: 'Show every product' }));
    fireEvent.click(screen.getByRole('button', { name: 'One border for all' }));
    screen.getByText('Border', { selector: 'b' });
    screen.getByRole('button', { name: 'Use this border' });
  });

  it('opens the heat-map check from the header and closes it first on Escape', async () => {
    await open([]);
    fireEvent.click(screen.getByRole('button', { name: '◐ Heatmaps against masks…' }));
    screen.getByRole('dialog', { name: 'Heatmaps against masks' });
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'Heatmaps against masks' })).toBeNull();
    screen.getByRole('dialog', { name: 'Results · ev' });
  });

  it('offers no heat-map link without a model', async () => {
    await open([], false);
    expect(screen.queryByRole('button', { name: /Heatmaps against masks/ })).toBeNull();
  });
});
