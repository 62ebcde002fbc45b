// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState, type ReactNode } from 'react';
import { describe, expect, it } from 'vitest';
import { CameraFinder } from '../src/cameras/CameraFinder';
import { GraphJsonDialog } from '../src/editor/GraphJsonDialog';
import { EmbeddingMapDialog } from '../src/evaluation/EmbeddingMapDialog';
import { SettingsDialog } from '../src/system/SettingsDialog';

type Opener = (close: () => void) => ReactNode;

const DIALOGS: Record<string, Opener> = {
  Settings: (close) => <SettingsDialog onClose={close} />,
  'Graph JSON': (close) => <GraphJsonDialog doc={{ version: 1, nodes: [], edges: [] }} onLoad={() => {}} onClose={close} />,
  'Cameras on this network': (close) => <CameraFinder search={() => new Promise(() => {})} copy={async () => {}} onClose={close} />,
  'Map of the pictures': (close) => (
    <EmbeddingMapDialog
      folder="pics"
      classes={[]}
      projectPath={null}
      map={() => new Promise(() => {})}
      thumbnail={async () => ''}
      stop={async () => null}
      onClose={close}
    />
  ),
};

/** The dialogs named, opened one after the other in that order (the last on top). */
function Opened({ names }: { names: string[] }) {
  const [open, setOpen] = useState(names);
  return <>{open.map((name) => <div key={name}>{DIALOGS[name](() => setOpen((o) => o.filter((n) => n !== name)))}</div>)}</>;
}

/** Escape as a key press on whatever has the focus. */
const escape = () => act(() => void fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' }));
const dialogNamed = (name: string) => screen.queryByRole('dialog', { name }) !== null;
const shown = (names: string[]) => names.filter(dialogNamed);

describe('Escape', () => {
  it.each<[string, string[]]>([
    ['closes Settings', ['Settings']],
    ['closes the top one of two that listen for it differently', ['Graph JSON', 'Cameras on this network']],
    ['closes a dialog opened over one that steps back on Escape', ['Map of the pictures', 'Settings']],
    ['closes the top one of three, one at a time', ['Map of the pictures', 'Graph JSON', 'Settings']],
  ])('%s', async (_what, names) => {
    await act(async () => void render(<Opened names={names} />));
    for (let left = names.length; left > 0; left--) {
      expect(shown(names)).toEqual(names.slice(0, left));
      await escape();
    }
    expect(shown(names)).toEqual([]);
  });

  it('leaves a typed field its own Escape', async () => {
    await act(async () => void render(<Opened names={['Settings']} />));
    const field = document.createElement('input');
    field.addEventListener('keydown', (e) => e.key === 'Escape' && e.stopPropagation());
    screen.getByRole('dialog', { name: 'Settings' }).append(field);
    field.focus();
    await escape();
    expect(dialogNamed('Settings')).toBe(true);
  });
});
