// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ApiClient } from '../src/client/client';
import { HeatmapCheckDialog } from '../src/evaluation/HeatmapCheckDialog';
import {
  example_caption,
  example_sections,
  heat_tone,
  heatmap_note,
  heatmap_progress_text,
  last_two_parts,
  product_list,
  type HeatExample,
  type HeatmapReport,
  type HeatProduct,
} from '../src/evaluation/heatmap';
import { deferred, fakeBridge } from './fakes';

const example = (kind: HeatExample['kind'], covered: number | null, more: Partial<HeatExample> = {}): HeatExample => ({
  kind,
  picture: `/data/visa/${kind}/000.JPG`,
  overlay: `/cache/${kind}.jpg`,
  covered,
  false_area: 0.0123,
  score: 0.876,
  ...more,
});
const metrics = (pixel_auroc: number, pro: number) => ({ pixel_auroc, pro, regions: 4, pictures: 9 });
const product = (name: string, more: Partial<HeatProduct> = {}): HeatProduct => ({ name, no_mask: 0, metrics: metrics(0.97, 0.9), examples: [], ...more });
const report = (products: HeatProduct[], all = metrics(0.8, 0.7)): HeatmapReport => ({ products, all, seconds: 12.6, backend: 'cpu' });

describe('heat-map check texts', () => {
  it('tells the stages apart', () => {
    const cases: [Parameters<typeof heatmap_progress_text>[0], string, number | null][] = [
      [null, 'Starting…', null],
      [{ stage: 'pictures', done: 3, total: 12 }, 'Checking pictures: 3 of 12', 0.25],
      [{ stage: 'pictures', done: 0, total: 0 }, 'Checking pictures: 0 of 0', 0],
      [{ stage: 'drawing' }, 'Drawing the examples…', null],
      [{ stage: 'loading' }, 'Loading the model (the first time on a GPU this builds an engine, about a minute)…', null],
      [{ stage: 'engine' }, 'Loading the model (the first time on a GPU this builds an engine, about a minute)…', null],
    ];
    for (const [p, text, fraction] of cases) expect(heatmap_progress_text(p)).toEqual({ text, fraction });
  });

  it('splits products, tones metrics and shortens paths', () => {
    expect(product_list(' candle, ,cashew ,')).toEqual(['candle', 'cashew']);
    expect(product_list('  ')).toEqual([]);
    expect([0.95, 0.9499, 0.85, 0.8499].map(heat_tone)).toEqual(['good', 'warning', 'warning', 'critical']);
    expect(last_two_parts('C:\\data\\visa\\candle\\bad\\007.JPG')).toBe('bad/007.JPG');
    expect(last_two_parts('007.JPG')).toBe('007.JPG');
  });

  it('captions an example, with the covered share only when known', () => {
    expect(example_caption(example('missed', 0.126))).toBe('defect covered 13% · good area flagged 1.2% · score 0.88');
    expect(example_caption(example('false_alarm', null, { false_area: 0.5, score: 0.1 }))).toBe('good area flagged 50.0% · score 0.10');
  });

  it('explains the pooled row only when it is shown', () => {
    const one = heatmap_note(report([product('')]));
    expect(one).toMatch(/^13 s on cpu\. Above 0\.95 is good/);
    expect(one).not.toContain('“All”');
    expect(heatmap_note(report([product('a'), product('b')]))).toContain('“All” pools every product’s pixels');
    expect(heatmap_note(report([product('a'), product('b')], null as never))).not.toContain('“All”');
  });

  it('orders the example sections and names the product only among several', () => {
    const examples = [example('found', 0.9), example('missed', 0.1), example('found', 0.8)];
    const one = example_sections(report([product('', { examples })]), '');
    expect(one.map((s) => [s.heading, s.examples.length])).toEqual([
      ['Defects covered least', 1],
      ['Best finds', 2],
    ]);
    const two = report([product('candle'), product('cashew', { examples: [example('false_alarm', null)] })]);
    expect(example_sections(two, 'cashew').map((s) => s.heading)).toEqual(['Most heat on good areas · cashew']);
    expect(example_sections(two, 'nothing')).toEqual([]);
  });
});

function studio() {
  const check = deferred<unknown>();
  const fake = fakeBridge({
    downloaded_datasets: () => [{ path: '/data/visa', title: 'VisA', dataset: 'visa' }],
    heatmap_check: () => check.promise,
    picture_thumbnail: () => 'data:image/jpeg;base64,AA==',
    stop_training: () => null,
  });
  return { ...fake, check, client: new ApiClient(fake.bridge) };
}

describe('heat-map check dialog', () => {
  it('checks with the typed fields, shows progress and then the table', async () => {
    const s = studio();
    render(<HeatmapCheckDialog client={s.client} folder="" model="models/set" products="" projectPath="/p/a.zorq" close={() => {}} />);
    const checkButton = screen.getByRole('button', { name: 'Check' });
    expect((checkButton as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {});
    fireEvent.click(screen.getByRole('button', { name: 'VisA' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Products' }), { target: { value: 'candle, , cashew' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Check' })));
    expect(s.calls.find(([c]) => c === 'heatmap_check')?.[1]).toEqual({ folder: '/data/visa', model: 'models/set', products: ['candle', 'cashew'], projectPath: '/p/a.zorq' });
    screen.getByText('Starting…');
    expect((screen.getByRole('textbox', { name: 'Dataset' }) as HTMLInputElement).disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
    await act(async () => s.emit('zorq://heatmap', { stage: 'pictures', done: 2, total: 8 }));
    screen.getByText('Checking pictures: 2 of 8');
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    expect(s.calls.some(([c]) => c === 'stop_training')).toBe(true);

    await act(async () =>
      s.check.resolve(
        report([
          product('candle', { no_mask: 2, metrics: metrics(0.96, 0.86), examples: [example('missed', 0.2)] }),
          product('cashew', { metrics: null }),
        ]),
      ),
    );
    const rows = screen.getAllByRole('row').slice(1);
    expect(rows.map((r) => r.textContent)).toEqual([
      'candle · 2 defects without a mask (looked for ground_truth/<defect>/<name>_mask.png)0.9600.86049',
      'cashewno masks to compare with',
      'All0.8000.70049',
    ]);
    expect(rows[0].querySelectorAll('td')[1].className).toBe('status-good');
    expect(rows[0].querySelectorAll('td')[2].className).toBe('status-warning');
    expect(rows[2].querySelectorAll('td')[1].className).toBe('status-critical');
    screen.getByRole('heading', { name: 'Defects covered least · candle' });
    screen.getByRole('button', { name: 'Check again' });
    expect(s.listening('zorq://heatmap')).toBe(0);
  });

  it('keeps the fields and shows the back end’s text when the check fails', async () => {
    const s = studio();
    render(<HeatmapCheckDialog client={s.client} folder="/data/none" model="models/set" products="" projectPath={null} close={() => {}} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Check' })));
    await act(async () => s.check.reject('a model is being trained; try again when it is done'));
    screen.getByText('a model is being trained; try again when it is done');
    expect((screen.getByRole('textbox', { name: 'Dataset' }) as HTMLInputElement).value).toBe('/data/none');
    expect((screen.getByRole('button', { name: 'Check' }) as HTMLButtonElement).disabled).toBe(false);
  });
});
