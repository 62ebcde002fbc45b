import { describe, expect, it } from 'vitest';
import { ApiClient } from '../src/client/client';
import { NO_DIALOG, pick_open, pick_save } from '../src/client/pick';
import { fakeBridge, reject } from './fakes';

describe('file and folder choices', () => {
  const title = (): null => null;
  const cases: [string, Record<string, () => unknown>, string][] = [
    ['a page without the window', {}, NO_DIALOG],
    ['a window whose dialog command is missing', { window_set_title: title }, NO_DIALOG],
    ['a cancelled dialog', { window_set_title: title, dialog_open: () => null, dialog_save: () => null }, 'cancelled'],
    ['a picked path', { window_set_title: title, dialog_open: () => '/a.png', dialog_save: () => '/a.png' }, '/a.png'],
  ];
  it.each(cases)('come to the answer for %s', async (_name, answers, want) => {
    const client = new ApiClient(fakeBridge(answers).bridge);
    const opened = await pick_open(client, { title: 'A picture' });
    const saved = await pick_save(client, { title: 'A picture' });
    if (want === NO_DIALOG) expect([opened, saved]).toEqual([NO_DIALOG, NO_DIALOG]);
    else if (want === 'cancelled') expect([opened, saved]).toEqual([[], null]);
    else expect([opened, saved]).toEqual([[want], want]);
  });

  it('never asks for a dialog that the page does not have', async () => {
    const fake = fakeBridge({});
    await pick_open(new ApiClient(fake.bridge), { directory: true });
    expect(fake.calls.map(([c]) => c)).toEqual(['window_set_title']);
  });

  it('says that a present dialog failed, in words of its own', async () => {
    const client = new ApiClient(fakeBridge({ window_set_title: title, dialog_open: reject('no display') }).bridge);
    await expect(pick_open(client, {})).rejects.toThrow('The file dialog could not open: no display');
  });
});
