import { describe, expect, it } from 'vitest';
import { BuiltinCatalog } from '../src/client/catalog';
import type { BlockItem, WireItem } from '../src/document/document';
import {
  CLASSES_PROBLEM,
  FOLDER_PROBLEM,
  import_problem,
  import_request,
  model_folder_name,
  pair_text,
  preset_of,
  type ImportFields,
} from '../src/models/import_form';
import { import_stage_text, install_stage_text, model_size_text } from '../src/models/records';
import { with_trainer_block } from '../src/models/trainer';

describe('model texts', () => {
  it.each([
    ['Owner/My_Model.ONNX', 'my_model'],
    ['C:\\models\\Resnet 50.onnx', 'resnet-50'],
    ['owner/--.weird..', 'weird'],
    ['owner/ünïcode', 'n-code'],
    ['owner/', 'imported-model'],
    ['...', 'imported-model'],
  ])('model_folder_name(%s) is %s', (text, name) => {
    expect(model_folder_name(text)).toBe(name);
  });

  it.each([
    [0, '0 KB'],
    [1, '1 KB'],
    [1025, '2 KB'],
    [2 ** 20, '1 MB'],
    [101.6 * 2 ** 20, '102 MB'],
    [2 ** 30 - 1, '1024 MB'],
    [1.5 * 2 ** 30, '1.5 GB'],
  ])('shows %d bytes as %s', (bytes, text) => {
    expect(model_size_text(bytes)).toBe(text);
  });

  it('names install and import stages', () => {
    expect(install_stage_text(null)).toBe('Starting…');
    expect(install_stage_text({ id: 'a', stage: 'download', done: 2 ** 20, total: 3 * 2 ** 20 })).toBe('Downloading 1 MB of 3 MB');
    expect(install_stage_text({ id: 'a', stage: 'verify', done: 1, total: 2 })).toBe('Checking…');
    expect(install_stage_text({ id: 'a', stage: 'unpack', done: 0, total: 2 })).toBe('Unpacking…');
    expect(install_stage_text({ id: 'a', stage: 'done', done: 1, total: 1 })).toBe('Done…');
    expect(import_stage_text({ id: 'a', stage: 'verify', done: 1, total: 2 })).toBe('Checking the download…');
    expect(import_stage_text({ id: 'a', stage: 'done', done: 1, total: 1 })).toBe('Done');
  });

  it('matches normalisation presets within 0.0001 and calls anything else the model own', () => {
    expect(preset_of([0.48505, 0.456, 0.406], [0.229, 0.224, 0.225])).toBe('imagenet');
    expect(preset_of([0.5, 0.5, 0.5], [0.5, 0.5, 0.5])).toBe('half');
    expect(preset_of([0, 0, 0], [1, 1, 1])).toBe('unit');
    expect(preset_of([0.4855, 0.456, 0.406], [0.229, 0.224, 0.225])).toBe('model');
    expect(pair_text([0.48145466, 0.5, 1])).toBe('0.4815, 0.5, 1');
  });
});

describe('import request', () => {
  const fields = (over: Partial<ImportFields> = {}): ImportFields => ({
    title: '  ',
    id: ' parts ',
    classes: ' good \n\n bad\n',
    resolution: 0,
    mean: [0.5, 0.5, 0.5],
    std: [0.5, 0.5, 0.5],
    license: 'mit',
    ...over,
  });

  it('trims, takes the id for an empty title, keeps non-empty class lines and defaults the size', () => {
    expect(import_request(fields())).toEqual({
      id: 'parts',
      title: 'parts',
      block: 'ai.classify',
      classes: ['good', 'bad'],
      resolution: 224,
      mean: [0.5, 0.5, 0.5],
      std: [0.5, 0.5, 0.5],
      license: 'mit',
    });
    expect(import_request(fields({ resolution: 5000 })).resolution).toBe(2048);
  });

  it.each([
    ['.hidden', 'a\nb', FOLDER_PROBLEM],
    ['my model', 'a\nb', FOLDER_PROBLEM],
    ['', 'a\nb', FOLDER_PROBLEM],
    ['parts', 'only one', CLASSES_PROBLEM],
    ['Parts_2.v1-x', 'a\nb', undefined],
  ])('folder %j with classes %j: %s', (id, classes, problem) => {
    expect(import_problem(import_request(fields({ id, classes })))).toBe(problem);
  });
});

describe('train it here', () => {
  const block = (id: string, kind: string, params: Record<string, unknown> = {}): BlockItem => ({
    id,
    type: 'block',
    position: { x: 100, y: 50 },
    data: { kind, params },
  });
  const wire = (source: string, sourceHandle: string, target: string, targetHandle: string): WireItem => ({
    id: `${source}.${sourceHandle}->${target}.${targetHandle}`,
    source,
    sourceHandle,
    target,
    targetHandle,
  });

  it('places a wired trainer below the block and points a block with a problem at its output', () => {
    const content = {
      blocks: [block('cam', 'source.folder'), block('seg', 'ai.segment', { model: 'models/x' }), block('train1', 'ai.train')],
      wires: [wire('cam', 'frames', 'seg', 'frames')],
    };
    const next = with_trainer_block(content, 'seg', 'boundary-segmentation', true, BuiltinCatalog);
    const trainer = next.blocks.find((b) => b.id === next.trainer)!;
    expect(trainer.id).toBe('train2');
    expect(trainer.position).toEqual({ x: 60, y: 350 });
    expect(trainer.data.params).toMatchObject({ recipe: 'boundary-segmentation', out: 'models/boundary-segmentation', max_images: 0 });
    expect(next.blocks.find((b) => b.id === 'seg')!.data.params.model).toBe('models/boundary-segmentation');
    const ends = next.wires.map((w) => `${w.source}.${w.sourceHandle}->${w.target}.${w.targetHandle}`);
    expect(ends).toEqual(['cam.frames->seg.frames', 'train2.model->seg.model', 'cam.frames->train2.images']);
  });

  it('keeps the model setting of a block without a problem and wires no images when nothing feeds it', () => {
    const next = with_trainer_block({ blocks: [block('seg', 'ai.segment', { model: 'models/x' })], wires: [] }, 'seg', 'r', false, BuiltinCatalog);
    expect(next.blocks[0].data.params.model).toBe('models/x');
    expect(next.wires.map((w) => w.targetHandle)).toEqual(['model']);
  });
});
