// @vitest-environment jsdom
import { fireEvent, render, screen } from '@testing-library/react';
import { createRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BuiltinCatalog } from '../src/client/catalog';
import type { Chain } from '../src/palette/chains';
import { read_chains } from '../src/palette/chains';
import { COLLAPSED_KEY, NodePalette } from '../src/palette/NodePalette';
import { QuickAddMenu } from '../src/palette/QuickAddMenu';

const fragment = { zorq: 'fragment' as const, version: 1 as const, nodes: [], edges: [] };
const chain = (name: string, blocks = 2): Chain => ({ name, fragment, blocks });

function palette(chains: Chain[] = []) {
  const calls = { add: vi.fn(), drop: vi.fn(), chainAdd: vi.fn(), chainDelete: vi.fn() };
  const searchRef = createRef<HTMLInputElement>();
  const view = render(
    <NodePalette
      registry={BuiltinCatalog}
      onAdd={calls.add}
      onDrop={calls.drop}
      chains={chains}
      onChainAdd={calls.chainAdd}
      onChainDelete={calls.chainDelete}
      searchRef={searchRef}
    />,
  );
  const box = screen.getByRole('searchbox', { name: 'Search nodes' }) as HTMLInputElement;
  return { ...calls, box, view, searchRef };
}

const items = () => [...document.querySelectorAll('.palette-item b')].map((b) => b.textContent);

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('palette', () => {
  it('counts the kinds in its search box and lists them by category', () => {
    const { box, searchRef } = palette();
    expect(box.placeholder).toBe('Search 78 nodes  (Ctrl+K)');
    expect(searchRef.current).toBe(box);
    const headers = [...document.querySelectorAll('.group-header')].map((h) => h.textContent);
    expect(headers).toEqual(['▾Sources6', '▾Transform30', '▾AI7', '▾Measure12', '▾Logic13', '▾Outputs10']);
    expect(items().slice(0, 3)).toEqual(['Dataset Folder', 'Image Folder', 'Kaggle Dataset']);
  });

  it('ranks the search results, moves the mark with the arrows and adds the marked kind on Enter', () => {
    const { box, add } = palette();
    fireEvent.change(box, { target: { value: 'detect' } });
    expect(items().slice(0, 4)).toEqual(['Detect', 'Anomaly Detection', 'Edge Detection', 'Evaluate Detections']);
    expect(document.querySelector('.palette-item.active b')!.textContent).toBe('Detect');
    fireEvent.keyDown(box, { key: 'ArrowUp' });
    fireEvent.keyDown(box, { key: 'ArrowDown' });
    fireEvent.keyDown(box, { key: 'ArrowDown' });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(add).toHaveBeenCalledWith('transform.edges');
    // A new text marks the first result again.
    fireEvent.change(box, { target: { value: 'detec' } });
    expect(document.querySelector('.palette-item.active b')!.textContent).toBe('Detect');
    fireEvent.keyDown(box, { key: 'Escape' });
    expect(box.value).toBe('');
  });

  it('says when nothing matches, unless a chain does', () => {
    const { box, view } = palette();
    fireEvent.change(box, { target: { value: 'Qwx zz' } });
    expect(screen.getByText('No node matches “Qwx zz”.')).toBeTruthy();
    view.unmount();
    const again = palette([chain('Qwx zz line'), chain('Other')]);
    fireEvent.change(again.box, { target: { value: ' qwx ZZ ' } });
    expect(screen.queryByText(/No node matches/)).toBeNull();
    expect(items()).toEqual(['Qwx zz line']);
  });

  it('adds a kind or a chain by a click, and offers to delete a chain', () => {
    const saved = chain('Blob & edge', 3);
    const { add, chainAdd, chainDelete } = palette([saved]);
    fireEvent.click(screen.getByText('Image Folder').closest('button')!);
    expect(add).toHaveBeenCalledWith('source.folder');
    const item = screen.getByText('Blob & edge').closest('button')!;
    expect(item.title).toBe('3 blocks with their settings and wires\nClick to add, or drag onto the canvas');
    fireEvent.click(item);
    expect(chainAdd).toHaveBeenCalledWith(saved);
    fireEvent.click(screen.getByTitle('Delete the saved chain “Blob & edge”'));
    expect(chainDelete).toHaveBeenCalledWith(saved);
  });

  it('tells a click from a drag by 6 px and drops only over the canvas', () => {
    const canvas = document.createElement('main');
    canvas.className = 'canvas';
    document.body.appendChild(canvas);
    let under: Element = canvas;
    document.elementFromPoint = () => under;
    const { add, drop } = palette();
    const item = screen.getByText('Blur').closest('button')!;

    fireEvent.pointerDown(item, { button: 0, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(window, { clientX: 13, clientY: 14 });
    fireEvent.pointerUp(window, { clientX: 13, clientY: 14 });
    fireEvent.click(item);
    expect(drop).not.toHaveBeenCalled();
    expect(add).toHaveBeenCalledTimes(1);

    fireEvent.pointerDown(item, { button: 0, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(window, { clientX: 300, clientY: 200 });
    expect(document.querySelector('.palette-ghost')!.textContent).toBe('Blur');
    fireEvent.pointerUp(window, { clientX: 300, clientY: 200 });
    fireEvent.click(item);
    expect(drop).toHaveBeenCalledWith('transform.blur', 300, 200);
    expect(add).toHaveBeenCalledTimes(1);
    expect(document.querySelector('.palette-ghost')).toBeNull();

    under = document.body;
    fireEvent.pointerDown(item, { button: 0, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(window, { clientX: 30, clientY: 10 });
    fireEvent.pointerUp(window, { clientX: 30, clientY: 10 });
    expect(drop).toHaveBeenCalledTimes(1);
    canvas.remove();
  });

  it('remembers folded categories', () => {
    const first = palette();
    fireEvent.click(screen.getByRole('button', { name: /^▾Transform/ }));
    expect(JSON.parse(localStorage.getItem(COLLAPSED_KEY)!)).toEqual(['transform']);
    expect(screen.queryByText('Blur')).toBeNull();
    first.view.unmount();
    palette();
    expect(screen.queryByText('Blur')).toBeNull();
    expect(screen.getByText('Detect')).toBeTruthy();
  });

  it('folds the chains on their header, and reads only usable chains from the reply', () => {
    const chains = read_chains([
      { name: 'Good', fragment, blocks: 2 },
      { name: 'No fragment' },
      { name: 7, fragment },
      'junk',
    ]);
    expect(chains.map((c) => c.name)).toEqual(['Good']);
    palette(chains);
    fireEvent.click(screen.getByRole('button', { name: /My chains/ }));
    expect(screen.queryByText('Good')).toBeNull();
  });
});

describe('quick-add menu', () => {
  const open = (wire?: { side: 'output' | 'input'; type: string; node: string; port: string }) => {
    const pick = vi.fn();
    const close = vi.fn();
    render(<QuickAddMenu request={{ x: 5000, y: 5000, wire }} registry={BuiltinCatalog} onPick={pick} onClose={close} />);
    return { pick, close, input: screen.getByRole('textbox', { name: 'Search nodes to add' }) as HTMLInputElement };
  };

  it('stays inside the window and picks the marked kind', () => {
    const { pick, input } = open();
    expect(input.placeholder).toBe('Add node…');
    const menu = document.querySelector('.quickadd') as HTMLElement;
    expect(menu.style.left).toBe(`${window.innerWidth - 340}px`);
    expect(menu.style.top).toBe(`${window.innerHeight - 380}px`);
    expect(document.querySelectorAll('.quickadd-item')).toHaveLength(78);
    fireEvent.change(input, { target: { value: 'mask' } });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(pick).toHaveBeenCalledWith('transform.area_mask');
  });

  it('offers only kinds that can take the wire, and says so when none matches', () => {
    const { input, close } = open({ side: 'output', type: 'model', node: 'train1', port: 'model' });
    expect(input.placeholder).toBe('Connect model to…');
    const titles = [...document.querySelectorAll('.quickadd-item b')].map((b) => b.textContent);
    expect(titles.length).toBeGreaterThan(0);
    for (const title of titles) {
      const spec = Object.values(BuiltinCatalog).find((k) => k.title === title)!;
      expect(spec.inputs.some((p) => p.type === 'model' || p.type === 'any')).toBe(true);
    }
    fireEvent.change(input, { target: { value: 'blur' } });
    expect(screen.getByText('Nothing matches that can take this wire.')).toBeTruthy();
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(close).toHaveBeenCalled();
  });

  it('closes on a press behind it', () => {
    const { close } = open();
    fireEvent.pointerDown(document.querySelector('.quickadd-backdrop')!);
    expect(close).toHaveBeenCalledTimes(1);
  });
});
