import { describe, expect, it } from 'vitest';
import { export_path, proposed_export_path, utf8_base64, wrap_text, xml_escape } from '../src/editor/exportPicture';

describe('picture export names', () => {
  it.each([
    ['/home/me/lines', '/home/me/lines/plant.zorq', '/home/me/lines/plant.png'],
    ['/home/me/lines/', '/home/me/lines/plant.ZORQ', '/home/me/lines/plant.png'],
    ['C:\\lines', 'C:\\lines\\plant.zorq', 'C:\\lines\\plant.png'],
    ['/p', null, '/p/Untitled.png'],
    ['/p', '/p/.zorq', '/p/graph.png'],
    [undefined, '/p/plant.json', 'plant.json.png'],
  ])('start %s, project %s proposes %s', (start, project, want) => {
    expect(proposed_export_path(start, project)).toBe(want);
  });

  it.each([
    ['/x/diagram', '/x/diagram.png'],
    ['/x/diagram.SVG', '/x/diagram.SVG'],
    ['/x/diagram.Png', '/x/diagram.Png'],
    ['/x/diagram.jpg', '/x/diagram.jpg.png'],
  ])('%s is saved as %s', (chosen, want) => expect(export_path(chosen)).toBe(want));
});

describe('export texts', () => {
  it('escapes the five XML characters', () => {
    expect(xml_escape(`a<b>&"c'`)).toBe('a&lt;b&gt;&amp;&quot;c&apos;');
  });

  it('wraps words to the width, keeping line breaks', () => {
    const measure = (s: string) => s.length * 10;
    expect(wrap_text('one two three four', 80, measure)).toEqual(['one two', 'three', 'four']);
    expect(wrap_text('first\nsecond line', 200, measure)).toEqual(['first', 'second line']);
    expect(wrap_text('unbreakableword', 30, measure)).toEqual(['unbreakableword']);
  });

  it('encodes UTF-8 before Base64', () => {
    expect(atob(utf8_base64('é<'))).toBe('\xc3\xa9<');
  });
});
