// The augmentation text as the editor reads and writes it; the back end reads the same text.

export interface AugmentSettings {
  flipH: boolean;
  flipV: boolean;
  turn: boolean;
  rotate: number;
  scale: number;
  shift: number;
  brightness: number;
  contrast: number;
  gamma: number;
  blur: number;
  noise: number;
  copies: number;
}

export type AmountKey = 'rotate' | 'scale' | 'shift' | 'brightness' | 'contrast' | 'gamma' | 'blur' | 'noise';

export interface AugmentAmount {
  key: AmountKey;
  label: string;
  max: number;
  factor: number;
  unit: string;
  step: number;
  help: string;
}

export const AugmentAmounts: AugmentAmount[] = [
  { key: 'rotate', label: 'Rotate ±', max: 180, factor: 1, unit: '°', step: 1, help: 'Tilts the picture up to this many degrees either way. Boxes grow to hold rotated objects.' },
  { key: 'scale', label: 'Zoom ±', max: 0.9, factor: 100, unit: '%', step: 1, help: 'Shows things up to this much bigger or smaller' },
  { key: 'shift', label: 'Move ±', max: 0.5, factor: 100, unit: '%', step: 1, help: 'Moves the picture up to this share of its width and height' },
  { key: 'brightness', label: 'Brightness ±', max: 1, factor: 100, unit: '%', step: 1, help: 'Adds or takes away up to this much light (% of white)' },
  { key: 'contrast', label: 'Contrast ±', max: 1, factor: 100, unit: '%', step: 1, help: 'Stretches or flattens the difference between light and dark' },
  { key: 'gamma', label: 'Gamma ±', max: 1, factor: 1, unit: '', step: 0.05, help: 'Brightens or darkens the mid-tones (exposure); 0.3 is a clear change' },
  { key: 'blur', label: 'Blur up to', max: 10, factor: 1, unit: 'px', step: 0.1, help: 'Half of the pictures are blurred, sigma up to this (focus, motion)' },
  { key: 'noise', label: 'Noise up to', max: 0.5, factor: 100, unit: '%', step: 0.5, help: 'Sensor noise, standard deviation up to this (% of white)' },
];

export const MAX_COPIES = 20;
const KNOWN = 'flip, turn, rotate, scale, shift, brightness, contrast, gamma, blur, noise, copies';

export const AugmentPresets: { label: string; text: string; help: string }[] = [
  { label: 'No changes', text: '', help: 'Train on the pictures as they are' },
  { label: 'Mirror left–right', text: 'flip=h', help: 'Safe for most scenes. Not when left and right matter (text, a part’s orientation)' },
  { label: 'Any orientation', text: 'flip=hv; turn', help: 'Microscopy, top-down views, textures: up, down, left and right mean nothing. Boxes stay tight' },
  {
    label: 'Camera and light',
    text: 'rotate=5; scale=0.1; shift=0.05; brightness=0.1; contrast=0.15',
    help: 'Inspection: a fixed camera that is never quite the same, and changing light',
  },
  {
    label: 'Strong (self-supervised)',
    text: 'flip=h; rotate=180; scale=0.25; shift=0.1; brightness=0.1; contrast=0.3; gamma=0.35; blur=1.5; noise=0.05',
    help: 'What contrastive pre-training needs: two views must look quite different',
  },
];

export const OWN_MIX = 'Your own mix';

export function default_augment(): AugmentSettings {
  return { flipH: false, flipV: false, turn: false, rotate: 0, scale: 0, shift: 0, brightness: 0, contrast: 0, gamma: 0, blur: 0, noise: 0, copies: 0 };
}

export type ParseResult = { ok: true; settings: AugmentSettings } | { ok: false; error: string };

/** Plain decimal numbers only: "1e3", "0x10" and "" are not amounts a person types here. */
function read_number(v: string): number | null {
  if (!/^[+-]?(\d+\.?\d*|\.\d+)$/.test(v)) return null;
  return Number(v);
}

export function parse_augment_text(text: string): ParseResult {
  const s = default_augment();
  const items = text
    .split(/[;\n]/)
    .map((t) => t.trim())
    .filter((t) => t !== '');
  for (const item of items) {
    const eq = item.indexOf('=');
    const rawKey = (eq < 0 ? item : item.slice(0, eq)).trim().toLowerCase();
    const value = eq < 0 ? null : item.slice(eq + 1).trim();
    if (rawKey === 'flip') {
      const v = value === null ? 'h' : value.toLowerCase();
      if (v === 'h') s.flipH = true;
      else if (v === 'v') s.flipV = true;
      else if (v === 'hv' || v === 'vh' || v === 'both') s.flipH = s.flipV = true;
      else if (v === '' || v === 'none' || v === '0') s.flipH = s.flipV = false;
      else return { ok: false, error: `flip=${value}: use h (left–right), v (up–down) or hv` };
      continue;
    }
    if (rawKey === 'turn') {
      const v = value?.toLowerCase();
      if (v === undefined || v === '1' || v === 'true' || v === 'yes') s.turn = true;
      else if (v === '0' || v === 'false' || v === 'no') s.turn = false;
      else return { ok: false, error: `turn=${value}: write just “turn” to turn by 90° steps` };
      continue;
    }
    const key = rawKey === 'zoom' ? 'scale' : rawKey;
    const amount = AugmentAmounts.find((a) => a.key === key);
    if (!amount && key !== 'copies') return { ok: false, error: `“${rawKey}” is not a change ZORQ knows (${KNOWN})` };
    if (value === null || value === '') return { ok: false, error: `${key} needs a value` };
    const n = read_number(value);
    if (n === null) return { ok: false, error: `${key}=${value} is not a number` };
    const max = amount ? amount.max : MAX_COPIES;
    if (n < 0 || n > max) return { ok: false, error: `${key} must be between 0 and ${max}` };
    if (!amount) {
      if (!Number.isInteger(n)) return { ok: false, error: 'copies must be a whole number' };
      s.copies = n;
    } else s[amount.key] = n;
  }
  return { ok: true, settings: s };
}

export function print_augment_text(s: AugmentSettings): string {
  const items: string[] = [];
  if (s.flipH && s.flipV) items.push('flip=hv');
  else if (s.flipH) items.push('flip=h');
  else if (s.flipV) items.push('flip=v');
  if (s.turn) items.push('turn');
  for (const a of AugmentAmounts) {
    const v = s[a.key];
    if (v > 0) items.push(`${a.key}=${Number(v.toFixed(4))}`);
  }
  if (s.copies > 0) items.push(`copies=${s.copies}`);
  return items.join('; ');
}

export function has_augment_changes(s: AugmentSettings): boolean {
  return s.flipH || s.flipV || s.turn || AugmentAmounts.some((a) => s[a.key] > 0);
}

/** The label of the preset the value matches (copies aside), or "Your own mix". */
export function preset_in_force(value: string): string {
  const r = parse_augment_text(value);
  if (!r.ok) return OWN_MIX;
  const mine = print_augment_text({ ...r.settings, copies: 0 });
  for (const p of AugmentPresets) {
    const pr = parse_augment_text(p.text);
    if (pr.ok && print_augment_text(pr.settings) === mine) return p.label;
  }
  return OWN_MIX;
}

/** The value after choosing a preset; null when nothing changes. */
export function apply_preset(value: string, label: string, withCopies: boolean): string | null {
  if (label === OWN_MIX) return null;
  const p = AugmentPresets.find((x) => x.label === label);
  if (!p) return null;
  if (p.text === '') return '';
  if (!withCopies) return p.text;
  const r = parse_augment_text(value);
  const copies = r.ok && r.settings.copies > 0 ? r.settings.copies : 2;
  return `${p.text}; copies=${copies}`;
}

/** The stored amount for what was typed into an amount input; null when it is no number. */
export function amount_from_input(a: AugmentAmount, input: string): number | null {
  const n = parseFloat(input);
  if (!isFinite(n)) return null;
  return Math.min(Math.max(n, 0), a.max * a.factor) / a.factor;
}

export function amount_to_input(a: AugmentAmount, stored: number): number {
  return Math.round(stored * a.factor * 100) / 100;
}

export function copies_from_input(input: string): number | null {
  const n = parseFloat(input);
  if (!isFinite(n)) return null;
  return Math.min(Math.max(Math.round(n), 0), MAX_COPIES);
}

/** The line under the controls that tells what training will see, or null. */
export function copies_lines(s: AugmentSettings): { warning: string | null; info: string | null } {
  if (!has_augment_changes(s)) return { warning: null, info: null };
  return {
    warning: s.copies === 0 ? 'Set how many changed copies to add per picture; with 0 nothing changes.' : null,
    info: `Training sees each picture plus ${s.copies} changed ${s.copies === 1 ? 'copy' : 'copies'}; the held-back pictures stay as they are.`,
  };
}
