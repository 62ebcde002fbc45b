import { describe, expect, it } from 'vitest';
import type { ParamSpec } from '../src/client/types';
import {
  integer_value,
  is_changed,
  models_flag,
  number_input_value,
  picked_count_text,
  picked_files,
  picked_names,
  proposed_save_path,
  reset_tooltip,
  save_parts,
  subfolder_value,
} from '../src/params/values';

const param = (extra: Partial<ParamSpec>): ParamSpec => ({ key: 'k', label: 'K', type: 'number', default: 5, ...extra });

describe('parameter value rules', () => {
  it.each([
    [2.5, 3],
    [-2.5, -2],
    [2.49, 2],
    [-0.6, -1],
    [7, 7],
  ])('an integer field given %d stores %d', (typed, stored) => {
    expect(integer_value(typed)).toBe(stored);
  });

  it('leaves the value as it was for input that is no number', () => {
    expect(number_input_value('', false)).toBeUndefined();
    expect(number_input_value('-', false)).toBeUndefined();
    expect(number_input_value('1e400', false)).toBeUndefined();
    expect(number_input_value('0.25', false)).toBe(0.25);
    expect(number_input_value('2.5', true)).toBe(3);
    expect(number_input_value('9999', false)).toBe(9999);
  });

  it('counts a value as changed only when it is set and not strictly the default', () => {
    expect(is_changed(param({}), undefined)).toBe(false);
    expect(is_changed(param({}), 5)).toBe(false);
    expect(is_changed(param({}), '5')).toBe(true);
    expect(is_changed(param({}), 6)).toBe(true);
    expect(is_changed(param({ default: [1, 2] }), [1, 2])).toBe(false);
    expect(is_changed(param({ default: null }), null)).toBe(false);
    expect(is_changed(param({ default: '' }), 0)).toBe(true);
  });

  it('names the default in the reset tooltip, "empty" for an empty one', () => {
    expect(reset_tooltip(param({ default: 0.5 }))).toBe('Changed from the default (0.5); click to reset');
    expect(reset_tooltip(param({ default: '' }))).toBe('Changed from the default (empty); click to reset');
    expect(reset_tooltip(param({ default: 'auto' }))).toBe('Changed from the default (auto); click to reset');
  });

  it('starts model and output choosers in the models folder', () => {
    expect(models_flag(param({ key: 'model', default: '' }))).toBe(true);
    expect(models_flag(param({ key: 'out', default: '' }))).toBe(true);
    expect(models_flag(param({ key: 'folder', default: 'models/x' }))).toBe(true);
    expect(models_flag(param({ key: 'folder', default: 'data/models/x' }))).toBe(false);
  });

  it('proposes where to save from the value, the start folder and its separator', () => {
    expect(save_parts('out\\logs/log.csv')).toEqual({ folder: 'out/logs', file: 'log.csv' });
    expect(save_parts('log.csv')).toEqual({ folder: '', file: 'log.csv' });
    expect(proposed_save_path('C:\\p\\out', 'log.csv')).toBe('C:\\p\\out\\log.csv');
    expect(proposed_save_path('/p/out', 'log.csv')).toBe('/p/out/log.csv');
    expect(proposed_save_path('/p/out', '')).toBe('/p/out');
    expect(proposed_save_path(undefined, 'log.csv')).toBe('log.csv');
    expect(proposed_save_path(undefined, '')).toBeUndefined();
  });

  it('offers a subfolder in the folder text’s own separator', () => {
    expect(subfolder_value('C:\\data\\', 'a/b')).toBe('C:\\data\\a\\b');
    expect(subfolder_value('data/images', 'a/b')).toBe('data/images/a/b');
    expect(subfolder_value('data//', 'x')).toBe('data/x');
  });

  it('sets the folder and the names of picked files in natural order', () => {
    expect(picked_files(['C:\\x\\1.png', 'C:\\x\\10.png', 'C:\\x\\2.png'])).toEqual({ folder: 'C:\\x', files: '1.png\n2.png\n10.png' });
    expect(picked_files(['/d/a/p.png', '/d/b/q.png'])).toEqual({ folder: '/d', files: 'a/p.png\nb/q.png' });
  });

  it('reads and counts the picked names', () => {
    expect(picked_names(' a.png \n\n b.png\n')).toEqual(['a.png', 'b.png']);
    expect(picked_names(undefined)).toEqual([]);
    expect(picked_count_text(0)).toBe('All images in the folder');
    expect(picked_count_text(1)).toBe('1 image picked');
    expect(picked_count_text(3)).toBe('3 images picked');
  });
});
