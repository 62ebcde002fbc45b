import { describe, expect, it } from 'vitest';
import { parse_project } from '../src/document/fileio';
import text from './files/newer-version.zorq?raw';
import {
  normalized_json,
  pretty_text,
  read_document,
  StarterGraph,
  turn_position,
  unique_block_id,
  wanted_block_id,
  write_document,
  type EditorContent,
} from '../src/document/document';

const oneBlock = {
  version: 1,
  nodes: [{ id: 'a', kind: 'transform.blur', params: { sigma: 2 }, ui: { x: 10.4, y: 20.6 } }],
  edges: [],
};

describe('document written by the editor', () => {
  it('writes only version, nodes and edges for a plain left-to-right graph', () => {
    const doc = write_document(read_document(oneBlock));
    expect(Object.keys(doc)).toEqual(['version', 'nodes', 'edges']);
    expect(doc.nodes[0]).toEqual({ id: 'a', kind: 'transform.blur', params: { sigma: 2 }, ui: { x: 10, y: 21 } });
  });

  it('puts layout second, then notes and groups, for a bottom-to-top graph', () => {
    const content = read_document({
      ...oneBlock,
      layout: { direction: 'BT' },
      notes: [{ id: 'note:k', text: 'hi', x: 1.2, y: 2, width: 100, height: 50.5 }],
      groups: [{ id: 'group:k', label: 'G', nodes: ['a'] }],
    });
    const doc = write_document(content);
    expect(Object.keys(doc)).toEqual(['version', 'layout', 'notes', 'groups', 'nodes', 'edges']);
    expect(doc.layout).toEqual({ direction: 'BT' });
    expect(doc.notes![0]).toEqual({ id: 'note:k', text: 'hi', x: 1, y: 2, width: 100, height: 51 });
  });

  it('drops the chosen thumbnail port while the thumbnail is off, and keeps sizes only in pairs', () => {
    const content = read_document({
      version: 1,
      nodes: [
        { id: 'on', kind: 'k.x', params: {}, ui: { x: 0, y: 0, preview: true, preview_port: 'overlay', width: 300.4, height: 200 } },
        { id: 'off', kind: 'k.x', params: {}, ui: { x: 0, y: 0, preview_port: 'overlay', width: 300 } },
      ],
      edges: [],
    });
    const [on, off] = write_document(content).nodes;
    expect(on.ui).toEqual({ x: 0, y: 0, preview: true, preview_port: 'overlay', width: 300, height: 200 });
    expect(Object.keys(on.ui!)).toEqual(['x', 'y', 'preview', 'preview_port', 'width', 'height']);
    expect(off.ui).toEqual({ x: 0, y: 0 });
  });

  it('keeps group members that still exist and leaves out emptied groups', () => {
    const content = read_document({
      version: 1,
      groups: [
        { id: 'group:1', label: 'kept', nodes: ['a', 'gone1', 'gone2'], collapsed: false },
        { id: 'group:2', label: 'empty', nodes: ['gone1'] },
      ],
      nodes: [{ id: 'a', kind: 'k.x', params: {}, ui: { x: 0, y: 0 } }],
    });
    expect(write_document(content).groups).toEqual([{ id: 'group:1', label: 'kept', nodes: ['a'], collapsed: false }]);
  });

  it('places nodes without ui in a row and reads a missing edge list as none', () => {
    const content = read_document({
      version: 1,
      nodes: [
        { id: 'a', kind: 'k.x' },
        { id: 'b', kind: 'k.x' },
        { id: 'c', kind: 'k.x' },
      ],
    });
    expect(content.blocks.map((b) => b.position)).toEqual([
      { x: 0, y: 80 },
      { x: 300, y: 80 },
      { x: 600, y: 80 },
    ]);
    expect(content.blocks[0].data.params).toEqual({});
    expect(content.wires).toEqual([]);
  });

  it('names wires after their four ends', () => {
    const content = read_document(StarterGraph);
    expect(content.wires.map((w) => w.id)).toEqual([
      'cam.frames->det.frames',
      'det.frames->preview.frames',
      'det.detections->preview.detections',
    ]);
  });

  it.each([
    ['version 2', { version: 2, nodes: [] }],
    ['nodes not a list', { version: 1, nodes: {} }],
    ['an array', [1]],
    ['null', null],
  ])('refuses %s', (_name, value) => {
    expect(() => read_document(value)).toThrow('not an ZORQ graph (version 1)');
  });

  it('round-trips the written text and pretty prints with a final line feed', () => {
    const text = normalized_json(StarterGraph);
    expect(normalized_json(JSON.parse(text))).toBe(text);
    const pretty = pretty_text(JSON.parse(text));
    expect(pretty.endsWith('}\n')).toBe(true);
    expect(pretty.split('\n')[1]).toBe('  "version": 1,');
    expect(normalized_json({ edges: [], nodes: [], version: 1 })).toBe('{"version":1,"nodes":[],"edges":[]}');
  });

  it('keeps unknown parameter values as they are', () => {
    const value = { version: 1, nodes: [{ id: 'a', kind: 'k.x', params: { b: 1, a: [1, { z: null }] }, ui: { x: 0, y: 0 } }], edges: [] };
    const content: EditorContent = read_document(value);
    expect(JSON.stringify(write_document(content).nodes[0].params)).toBe('{"b":1,"a":[1,{"z":null}]}');
  });
});

describe('a project file with keys this editor does not know', () => {
  // Written by a newer version: keys of its own in the document, layout, notes, groups, blocks,
  // their places, wires and wire ends.
  const opened = () => read_document(parse_project('newer-version.zorq', text));
  const keys = (v: unknown) => Object.keys(v as object);

  it('is saved unchanged byte for byte', () => {
    expect(pretty_text(write_document(opened()))).toBe(text);
  });

  it('keeps them in their places when the known parts change', () => {
    const content = opened();
    const [pics, blur] = content.blocks;
    const edited: EditorContent = {
      ...content,
      direction: 'LR',
      blocks: [
        { ...pics, position: { x: 40, y: 60 }, data: { ...pics.data, params: { ...pics.data.params, loop: true } } },
        { ...blur, data: { ...blur.data, preview: false } },
      ],
      notes: content.notes.map((n) => ({ ...n, text: 'new text', color: undefined })),
      groups: content.groups.map((g) => ({ ...g, collapsed: true })),
    };
    const doc = write_document(edited) as unknown as Record<string, unknown>;
    // The layout went with the flow turned back to left-to-right: what followed it follows the version.
    expect(keys(doc)).toEqual(['$schema', 'version', 'notes', 'groups', 'variables', 'nodes', 'edges', 'written_by']);
    const [first, second] = doc.nodes as Record<string, unknown>[];
    expect(keys(first)).toEqual(['id', 'kind', 'locked', 'params', 'ui', 'comment']);
    expect(first.ui).toEqual({ x: 40, y: 60, z: 3 });
    expect(first.params).toEqual({ folder: 'pictures', loop: true });
    expect(second.ui).toEqual({ x: 300, y: 120, width: 260, height: 180 });
    const note = (doc.notes as Record<string, unknown>[])[0];
    expect(keys(note)).toEqual(['id', 'text', 'x', 'y', 'width', 'height', 'pinned']);
    expect((doc.groups as Record<string, unknown>[])[0]).toEqual({ id: 'group:1', label: 'Input', nodes: ['pics'], collapsed: true, tint: '#ffeeaa' });
    const edge = (doc.edges as Record<string, unknown>[])[0];
    expect(edge).toEqual({ from: { node: 'pics', port: 'frames', lane: 0 }, to: { node: 'blur', port: 'frames' }, label: 'raw' });
    expect(keys(edge)).toEqual(['from', 'to', 'label']);

    // Turned again, the layout comes back in its place with its own key.
    const turned = write_document({ ...edited, direction: 'TB' }) as unknown as Record<string, unknown>;
    expect(keys(turned).slice(0, 3)).toEqual(['$schema', 'version', 'layout']);
    expect(turned.layout).toEqual({ direction: 'TB', spacing: 1.5 });
  });

  it('gives a block made in the editor, and a wire drawn there, only the known keys', () => {
    const content = opened();
    const doc = write_document({
      ...content,
      blocks: [...content.blocks, { id: 'new', type: 'block', position: { x: 0, y: 0 }, data: { kind: 'k.x', params: {} } }],
      wires: [...content.wires, { id: 'w', source: 'blur', sourceHandle: 'frames', target: 'new', targetHandle: 'frames' }],
    });
    expect(doc.nodes[2]).toEqual({ id: 'new', kind: 'k.x', params: {}, ui: { x: 0, y: 0 } });
    expect(doc.edges[1]).toEqual({ from: { node: 'blur', port: 'frames' }, to: { node: 'new', port: 'frames' } });
  });
});

describe('unique_block_id', () => {
  it.each([
    ['detect1', [], 'detect1'],
    ['detect1', ['detect1'], 'detect2'],
    ['detect1', ['detect1', 'detect2'], 'detect3'],
    ['cam', ['cam'], 'cam2'],
    ['cam', ['cam', 'cam2'], 'cam3'],
    ['42', ['42'], 'node2'],
    ['blur10', ['blur10', 'blur2'], 'blur3'],
  ])('%s with %j in use gives %s', (wanted, used, expected) => {
    expect(unique_block_id(wanted, new Set(used))).toBe(expected);
  });

  it('adds three Detect blocks as detect1, detect2, detect3', () => {
    const used = new Set<string>();
    const ids = [0, 1, 2].map(() => {
      const id = unique_block_id(wanted_block_id('ai.detect'), used);
      used.add(id);
      return id;
    });
    expect(ids).toEqual(['detect1', 'detect2', 'detect3']);
    expect(wanted_block_id('logic.cell_morphometry')).toBe('cell_morphometry1');
    expect(wanted_block_id('plain')).toBe('node1');
  });
});

describe('turning the flow', () => {
  it('moves a block between directions and back to where it was', () => {
    expect(turn_position({ x: 300, y: 90 }, 'LR', 'TB')).toEqual({ x: 135, y: 300 });
    expect(turn_position({ x: 300, y: 90 }, 'LR', 'BT')).toEqual({ x: 135, y: -300 });
    expect(turn_position({ x: 135, y: 300 }, 'TB', 'LR')).toEqual({ x: 300, y: 90 });
    expect(turn_position({ x: 135, y: -300 }, 'BT', 'TB')).toEqual({ x: 135, y: 300 });
  });
});
