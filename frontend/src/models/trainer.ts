// "+ Train it here": a Train Model block that feeds the block its model when training finishes.
import { connect_wire } from '../canvas/connect';
import { default_params } from '../client/catalog';
import type { Registry } from '../client/types';
import { unique_block_id, wanted_block_id, type BlockItem, type WireItem } from '../document/document';

export const TRAINER_KIND = 'ai.train';

/**
 * Adds the trainer 40 px left of and 300 px below the block, wires its model output to the
 * block's model input and the block's picture source to its images input. A block whose model
 * has a problem gets the trainer's output folder as its model.
 */
export function with_trainer_block(
  content: { blocks: BlockItem[]; wires: WireItem[] },
  blockId: string,
  recipe: string,
  hasProblem: boolean,
  registry: Registry,
): { blocks: BlockItem[]; wires: WireItem[]; trainer?: string } {
  const block = content.blocks.find((b) => b.id === blockId);
  if (!block) return content;
  const out = `models/${recipe}`;
  const id = unique_block_id(wanted_block_id(TRAINER_KIND), new Set(content.blocks.map((b) => b.id)));
  const trainer: BlockItem = {
    id,
    type: 'block',
    position: { x: block.position.x - 40, y: block.position.y + 300 },
    selected: false,
    data: { kind: TRAINER_KIND, params: { ...default_params(registry, TRAINER_KIND), recipe, out } },
  };
  const param = registry[block.data.kind]?.model?.param;
  const blocks = content.blocks.map((b) =>
    b.id === blockId && hasProblem && param ? { ...b, data: { ...b.data, params: { ...b.data.params, [param]: out } } } : b,
  );
  let wires = connect_wire(content.wires, { source: id, sourceHandle: 'model', target: blockId, targetHandle: 'model' });
  const feed = content.wires.find((w) => w.target === blockId && w.targetHandle === 'frames');
  if (feed) wires = connect_wire(wires, { source: feed.source, sourceHandle: feed.sourceHandle ?? '', target: id, targetHandle: 'images' });
  return { blocks: [...blocks, trainer], wires, trainer: id };
}
