import { describe, expect, it } from 'vitest';
import {
  AugmentAmounts,
  amount_from_input,
  apply_preset,
  copies_from_input,
  copies_lines,
  has_augment_changes,
  parse_augment_text,
  preset_in_force,
  print_augment_text,
} from '../src/training/augment';

const canon = (text: string) => {
  const r = parse_augment_text(text);
  if (!r.ok) throw new Error(r.error);
  return print_augment_text(r.settings);
};
const settings_of = (text: string) => {
  const r = parse_augment_text(text);
  if (!r.ok) throw new Error(r.error);
  return r.settings;
};
const error = (text: string) => {
  const r = parse_augment_text(text);
  return r.ok ? null : r.error;
};

describe('augmentation text', () => {
  it('reads and prints canonically', () => {
    const cases: [string, string][] = [
      ['', ''],
      ['flip', 'flip=h'],
      ['flip=h; flip=', ''],
      ['flip=v; flip=h', 'flip=hv'],
      ['FLIP=Both', 'flip=hv'],
      ['zoom=0.2', 'scale=0.2'],
      ['rotate=1; rotate=3', 'rotate=3'],
      ['noise=0.05; flip=h', 'flip=h; noise=0.05'],
      ['turn; flip=vh', 'flip=hv; turn'],
      ['turn; turn=no', ''],
      ['copies=3\nblur=1.5', 'blur=1.5; copies=3'],
      ['contrast=0.123456', 'contrast=0.1235'],
      [' ; ;rotate = 180 ;', 'rotate=180'],
      ['copies=0; gamma=0', ''],
    ];
    for (const [text, want] of cases) expect(canon(text), text).toBe(want);
  });

  it('names the first fault', () => {
    const cases: [string, string][] = [
      ['zoom', 'scale needs a value'],
      ['rotate=', 'rotate needs a value'],
      ['rotate=200', 'rotate must be between 0 and 180'],
      ['noise=-0.1', 'noise must be between 0 and 0.5'],
      ['copies=2.5', 'copies must be a whole number'],
      ['copies=21', 'copies must be between 0 and 20'],
      ['turn=maybe', 'turn=maybe: write just “turn” to turn by 90° steps'],
      ['turn=', 'turn=: write just “turn” to turn by 90° steps'],
      ['flip=x', 'flip=x: use h (left–right), v (up–down) or hv'],
      ['blur=soft', 'blur=soft is not a number'],
      ['blur=1e1', 'blur=1e1 is not a number'],
      [
        'Hue=3; rotate=999',
        '“hue” is not a change ZORQ knows (flip, turn, rotate, scale, shift, brightness, contrast, gamma, blur, noise, copies)',
      ],
    ];
    for (const [text, want] of cases) expect(error(text), text).toBe(want);
  });

  it('counts changes without the copies', () => {
    expect(has_augment_changes(settings_of('copies=4'))).toBe(false);
    expect(has_augment_changes(settings_of('gamma=0.1'))).toBe(true);
  });
});

describe('augmentation presets and controls', () => {
  it('finds the preset in force', () => {
    const cases: [string, string][] = [
      ['', 'No changes'],
      ['copies=3', 'No changes'],
      ['flip=h; copies=2', 'Mirror left–right'],
      ['contrast=0.15; brightness=0.1; shift=0.05; scale=0.1; rotate=5', 'Camera and light'],
      ['flip=h; rotate=6', 'Your own mix'],
      ['rotate=', 'Your own mix'],
    ];
    for (const [text, want] of cases) expect(preset_in_force(text), text).toBe(want);
  });

  it('applies a preset keeping the copies count', () => {
    const cases: [string, string, boolean, string | null][] = [
      ['flip=h; copies=3', 'Any orientation', true, 'flip=hv; turn; copies=3'],
      ['flip=h', 'Any orientation', true, 'flip=hv; turn; copies=2'],
      ['flip=h', 'Any orientation', false, 'flip=hv; turn'],
      ['flip=h; copies=3', 'No changes', true, ''],
      ['flip=h', 'Your own mix', true, null],
    ];
    for (const [value, label, copies, want] of cases) expect(apply_preset(value, label, copies)).toBe(want);
  });

  it('scales and limits typed amounts', () => {
    const zoom = AugmentAmounts.find((a) => a.key === 'scale')!;
    const rotate = AugmentAmounts.find((a) => a.key === 'rotate')!;
    const cases: [typeof zoom, string, number | null][] = [
      [zoom, '10', 0.1],
      [zoom, '150', 0.9],
      [zoom, '-5', 0],
      [zoom, '', null],
      [rotate, '45', 45],
    ];
    for (const [a, input, want] of cases) expect(amount_from_input(a, input)).toBe(want);
    expect([copies_from_input('2.6'), copies_from_input('99'), copies_from_input('x')]).toEqual([3, 20, null]);
  });

  it('tells what training will see', () => {
    const lines = (t: string) => copies_lines(settings_of(t));
    expect(lines('copies=3')).toEqual({ warning: null, info: null });
    expect(lines('flip=h').warning).toBe('Set how many changed copies to add per picture; with 0 nothing changes.');
    expect(lines('flip=h; copies=1').info).toBe('Training sees each picture plus 1 changed copy; the held-back pictures stay as they are.');
    expect(lines('flip=h; copies=4').info).toBe('Training sees each picture plus 4 changed copies; the held-back pictures stay as they are.');
  });
});
