import type { ApiClient } from '../client/client';
import { default_params } from '../client/catalog';
import type { Registry } from '../client/types';
import type { BlockItem, WireItem } from '../document/document';
import { apply_border, apply_confidence, apply_product_borders, heatmap_defaults, product_border_block, type Applied } from './apply';
import { DetectionResults } from './DetectionResults';
import { EvaluationResults } from './EvaluationResults';
import { HeatmapCheckDialog } from './HeatmapCheckDialog';

export interface EvaluationDialogsProps {
  client: ApiClient;
  block: BlockItem | undefined;
  blocks: readonly BlockItem[];
  wires: readonly WireItem[];
  registry: Registry;
  projectPath: string | null;
  setParams: (block: string, values: Record<string, unknown>) => void;
  onClose: () => void;
}

/** The results dialog that fits the evaluation block. */
export function EvaluationDialogs(p: EvaluationDialogsProps) {
  const block = p.block;
  if (!block) return null;
  const kind = block.data.kind;
  const params = { ...default_params(p.registry, kind), ...block.data.params };
  const fallback = kind === 'logic.evaluate' ? 'evaluation' : 'evaluation-detections';
  const folder = typeof params.folder === 'string' && params.folder.trim() !== '' ? params.folder : fallback;
  const shape = { blocks: p.blocks.map((b) => ({ id: b.id, kind: b.data.kind })), wires: p.wires };
  const apply = (done: Applied) => {
    for (const [id, patch] of done.patches) p.setParams(id, patch);
    return done.message;
  };
  const image = (dir: string, picture: string) => p.client.evaluation_image(dir, picture) as Promise<string>;
  if (kind === 'logic.evaluate') {
    const withParams = p.blocks.map((b) => ({ id: b.id, kind: b.data.kind, params: { ...default_params(p.registry, b.data.kind), ...b.data.params } }));
    const heat = heatmap_defaults(withParams, p.wires, block.id);
    const applyProductBorders = async (borders: [string, number][]) => {
      const anomaly = product_border_block(shape.blocks, shape.wires, block.id);
      const model = heat.model;
      const written = (await p.client.set_product_borders(model, borders, p.projectPath)) as string[];
      return apply(apply_product_borders(block.id, anomaly, model, written));
    };
    return (
      <EvaluationResults
        title={`Results · ${block.id}`}
        read={() => p.client.evaluation_read(folder, p.projectPath)}
        image={image}
        applyBorder={(b) => apply(apply_border(shape.blocks, shape.wires, block.id, b))}
        applyProductBorders={applyProductBorders}
        heatmap={
          heat.model.trim() === ''
            ? undefined
            : (close) => (
                <HeatmapCheckDialog client={p.client} folder={heat.folder} model={heat.model} products={heat.products} projectPath={p.projectPath} close={close} />
              )
        }
        onClose={p.onClose}
      />
    );
  }
  return (
    <DetectionResults
      title={`Detection results · ${block.id}`}
      read={() => p.client.detection_results_read(folder, p.projectPath)}
      image={image}
      applyConfidence={(c) => apply(apply_confidence(shape.blocks, shape.wires, block.id, c))}
      onClose={p.onClose}
    />
  );
}
