import { describe, expect, it } from 'vitest';
import {
  common_folder,
  is_absolute_path,
  natural_order,
  number_text,
  parent_folder,
  path_below,
  port_value_summary,
  short_path,
  short_paths_in_text,
  size_text,
  value_text,
} from '../src/client/display';
import type { PortValueValue } from '../src/client/types';

describe('path display texts', () => {
  it.each([
    ['C:\\data\\projects\\line3\\models\\detector', undefined, 'C:\\…\\models\\detector'],
    ['C:\\data\\projects\\line3\\models\\detector', 'C:\\data\\projects\\line3', 'models/detector'],
    ['c:\\DATA\\projects\\line3\\models\\detector', 'C:\\data\\projects\\line3', 'models/detector'],
    ['models/detector', 'C:\\data', 'models/detector'],
    ['/home/user/projects/a/b/c.zorq', undefined, '/home/user/projects/a/b/c.zorq'],
    ['/home/user/projects/alpha/beta/gamma/c.zorq', undefined, '/…/gamma/c.zorq'],
    ['\\\\server\\share\\projects\\line3\\models\\det', undefined, '\\\\server\\…\\models\\det'],
    ['  C:\\short\\path  ', undefined, 'C:\\short\\path'],
    ['C:\\a\\b', 'C:\\a\\b', 'C:\\a\\b'],
  ])('short_path(%j, %j) is %j', (path, folder, shown) => {
    expect(short_path(path, folder)).toBe(shown);
  });

  it('keeps a 30-character absolute path whole', () => {
    const p = 'C:\\aaaa\\bbbb\\cccc\\dddd\\eeeeeee';
    expect(p.length).toBe(30);
    expect(short_path(p)).toBe(p);
  });

  it('shortens paths inside a message and leaves a closing full stop outside', () => {
    expect(short_paths_in_text('cannot open C:\\data\\projects\\line3\\models\\detector.')).toBe('cannot open C:\\…\\models\\detector.');
    expect(short_paths_in_text("det: 'C:\\data\\projects\\line3\\models\\xyz': gone")).toBe("det: 'C:\\…\\models\\xyz': gone");
    expect(short_paths_in_text('no paths here: /usr/lib')).toBe('no paths here: /usr/lib');
  });

  it('finds folders shared by files and below a base', () => {
    expect(common_folder(['C:\\a\\B\\x.png', 'c:\\a\\b\\c\\y.png'])).toBe('C:\\a\\B');
    expect(common_folder(['C:\\x.png', 'C:\\d\\y.png'])).toBe('C:\\');
    expect(common_folder(['/data/a/x.png', '/data/b/y.png'])).toBe('/data');
    expect(common_folder([])).toBe('');
    expect(path_below('/data/set', '/data/set/good/a.png')).toBe('good/a.png');
    expect(parent_folder('C:\\p\\line3.zorq')).toBe('C:\\p');
    expect(parent_folder('line3.zorq')).toBeUndefined();
    expect(parent_folder('')).toBeUndefined();
    expect([is_absolute_path('\\\\srv\\x'), is_absolute_path('d:/x'), is_absolute_path('x/y')]).toEqual([true, true, false]);
  });

  it('orders names by the value of their digits, ignoring case', () => {
    expect(['img10', 'IMG2', 'img1'].sort(natural_order)).toEqual(['img1', 'IMG2', 'img10']);
  });
});

describe('value display texts', () => {
  it.each([
    [5, '5'],
    [123.456, '123.5'],
    [1.234, '1.23'],
    [0.12345, '0.123'],
    [-150.04, '-150.0'],
  ])('number_text(%d) is %s', (n, text) => {
    expect(number_text(n)).toBe(text);
  });

  it('writes values of every kind', () => {
    expect(value_text([1, 2, 3, 4, 5, 6, 7])).toBe('[7 values]');
    expect(value_text([1, 2.5])).toBe('[1, 2.50]');
    expect(value_text(null)).toBe('null');
    expect(value_text({ a: 1 })).toBe('{"a":1}');
    expect(value_text('ok')).toBe('ok');
  });

  it.each<[PortValueValue, string]>([
    [{ type: 'detections', frame: 3, count: 1, items: [] }, '1 detection'],
    [{ type: 'detections', frame: 3, count: 12, items: [] }, '12 detections'],
    [{ type: 'picture', width: 640, height: 480 }, '640×480 picture'],
    [{ type: 'model', folder: 'models/x', recipe: 'r' }, 'model: models/x'],
    [{ type: 'event', kind: 'count', frame: 1, data: { a: 1, b: 2.5, c: 'x', d: true } }, 'count: a 1 · b 2.50 · c x'],
    [{ type: 'event', kind: 'tick', frame: 1, data: 7 }, 'tick: value 7'],
  ])('summarises %j as %s', (value, text) => {
    expect(port_value_summary(value)).toBe(text);
  });

  it('writes byte counts of the data move', () => {
    expect(size_text(1536 * 2 ** 20)).toBe('1.5 GB');
    expect(size_text(3 * 2 ** 30)).toBe('3.0 GB');
    expect(size_text(100 * 1024)).toBe('1 MB');
    expect(size_text(0)).toBe('1 MB');
  });
});
