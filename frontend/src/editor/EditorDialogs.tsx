import type { Dispatch, MutableRefObject, ReactNode, SetStateAction } from 'react';
import { CameraFinder } from '../cameras/CameraFinder';
import type { ApiClient } from '../client/client';
import { CrashBoundary } from '../client/CrashBoundary';
import { DialogLayer } from '../client/DialogLayer';
import type { Registry } from '../client/types';
import { DatasetBrowser } from '../datasets/DatasetBrowser';
import type { BlockItem, ProjectDocument, WireItem } from '../document/document';
import { EmbeddingMapDialog } from '../evaluation/EmbeddingMapDialog';
import { EvaluationDialogs } from '../evaluation/EvaluationDialogs';
import { StationView } from '../evaluation/StationView';
import { ModelsDialog } from '../models/ModelsDialog';
import { useModelStore } from '../models/store';
import { QuickAddMenu } from '../palette/QuickAddMenu';
import { ShapeEditor, type GrabbedFrame } from '../shapes/ShapeEditor';
import { ClassifierTrainDialog } from '../training/ClassifierTrainDialog';
import { FolderTrainDialog } from '../training/FolderTrainDialog';
import { RecipeDialog } from '../training/RecipeDialog';
import { GraphJsonDialog } from './GraphJsonDialog';
import type { Latest } from './useDocument';
import type { Panels } from './usePanels';

interface Props {
  panels: Panels;
  client: ApiClient;
  latest: MutableRefObject<Latest>;
  doc: ProjectDocument;
  blocks: BlockItem[];
  wires: WireItem[];
  registry: Registry;
  currentPath: string | null;
  loadDocument(value: unknown): void;
  updateParams(id: string, patch: Record<string, unknown>): void;
  writeParams(id: string, patch: Record<string, unknown>): void;
  addBlock(kind: string): string;
  setBlocks: Dispatch<SetStateAction<BlockItem[]>>;
  pickQuickAdd(kind: string): void;
}

/** One dialog: its own stacking level, and a boundary that closes it when it fails. */
function Layer({ close, children }: { close: () => void; children: ReactNode }) {
  return (
    <DialogLayer>
      <CrashBoundary fallback={() => null} onError={close}>
        {children}
      </CrashBoundary>
    </DialogLayer>
  );
}

/** The dialogs over the editor; each one that fails closes alone. */
export function EditorDialogs(props: Props) {
  const { panels: p, client, latest, blocks, wires, registry, currentPath, updateParams, addBlock, setBlocks } = props;
  const projectPath = currentPath;
  const modelStore = useModelStore();
  // A trained model may land in the folder the block already names: its text stays the same,
  // so the model checks are asked again rather than waiting for an edit.
  const takeModel = (id: string, model: string) => {
    updateParams(id, { model });
    void modelStore.refresh(true);
  };
  const withParam = (kind: string, key: string, value: unknown) => {
    const id = addBlock(kind);
    setBlocks((bs) => bs.map((b) => (b.id === id ? { ...b, data: { ...b.data, params: { ...b.data.params, [key]: value } } } : b)));
  };
  return (
    <>
      {p.jsonOpen && (
        <Layer close={() => p.setJsonOpen(false)}>
          <GraphJsonDialog doc={props.doc} onClose={() => p.setJsonOpen(false)} onLoad={props.loadDocument} />
        </Layer>
      )}
      {p.resultsFor !== null && (
        <Layer close={() => p.setResultsFor(null)}>
          <EvaluationDialogs
            client={client}
            block={blocks.find((b) => b.id === p.resultsFor)}
            blocks={blocks}
            wires={wires}
            registry={registry}
            projectPath={currentPath}
            setParams={updateParams}
            onClose={() => p.setResultsFor(null)}
          />
        </Layer>
      )}
      {p.stationFor !== null && (
        <Layer close={() => p.setStationFor(null)}>
          <StationView
            title={`Station · ${p.stationFor.block}`}
            folder={p.stationFor.folder}
            projectPath={currentPath}
            summary={client.inspection_summary}
            image={client.inspection_image}
            onClose={() => p.setStationFor(null)}
          />
        </Layer>
      )}
      {p.mapFolder !== null && (
        <Layer close={() => p.setMapFolder(null)}>
          <EmbeddingMapDialog
            folder={p.mapFolder}
            classes={[]}
            projectPath={currentPath}
            map={client.embedding_map}
            thumbnail={(path, size) => client.picture_thumbnail(path, size)}
            stop={client.stop_training}
            onClose={() => p.setMapFolder(null)}
          />
        </Layer>
      )}
      {p.camerasOpen && (
        <Layer close={() => p.setCamerasOpen(false)}>
          <CameraFinder
            search={client.discover_cameras}
            copy={(text) => navigator.clipboard.writeText(text)}
            onClose={() => p.setCamerasOpen(false)}
          />
        </Layer>
      )}
      {p.datasetOpen && (
        <Layer close={() => p.setDatasetOpen(undefined)}>
          <DatasetBrowser
            client={client}
            folder={p.datasetOpen.folder}
            title={`Dataset · ${p.datasetOpen.block}`}
            projectPath={projectPath}
            addModel={(kind, model) => {
              withParam(kind, 'model', model);
              p.setDatasetOpen(undefined);
            }}
            onClose={() => p.setDatasetOpen(undefined)}
          />
        </Layer>
      )}
      {p.recipeOpen !== null && (
        <Layer close={() => p.setRecipeOpen(null)}>
          <RecipeDialog
            client={client}
            projectPath={projectPath}
            registry={registry}
            preselect={p.recipeOpen.preselect}
            addBlock={(kind, key, value) => {
              withParam(kind, key, value);
              p.setRecipeOpen(null);
            }}
            close={() => p.setRecipeOpen(null)}
          />
        </Layer>
      )}
      {p.classifierFor !== null && (
        <Layer close={() => p.setClassifierFor(null)}>
          <ClassifierTrainDialog
            client={client}
            projectPath={projectPath}
            openMap={(folder) => p.setMapFolder(folder)}
            use={(model) => {
              takeModel(p.classifierFor!, model);
              p.setClassifierFor(null);
            }}
            close={() => p.setClassifierFor(null)}
          />
        </Layer>
      )}
      {p.folderTrainFor !== null && (
        <Layer close={() => p.setFolderTrainFor(null)}>
          <FolderTrainDialog
            client={client}
            projectPath={projectPath}
            use={(model) => {
              takeModel(p.folderTrainFor!, model);
              p.setFolderTrainFor(null);
            }}
            close={() => p.setFolderTrainFor(null)}
          />
        </Layer>
      )}
      {p.modelsOpen && (
        <Layer close={() => p.setModelsOpen(false)}>
          <ModelsDialog onClose={() => p.setModelsOpen(false)} />
        </Layer>
      )}
      {p.quickAdd && (
        <Layer close={() => p.setQuickAdd(undefined)}>
          <QuickAddMenu request={p.quickAdd} registry={registry} onPick={props.pickQuickAdd} onClose={() => p.setQuickAdd(undefined)} />
        </Layer>
      )}
      {p.shapeRequest && (
        <Layer close={() => p.setShapeRequest(undefined)}>
          <ShapeEditor
            shape={p.shapeRequest.shape}
            title={`${p.shapeRequest.label} · ${p.shapeRequest.block}`}
            text={p.shapeRequest.value}
            picture={(atSeconds) =>
              client.grab_frame({
                json: latest.current.docText,
                node: p.shapeRequest!.block,
                projectPath: latest.current.currentPath,
                atSeconds,
              }) as Promise<GrabbedFrame>
            }
            onSave={(text) => {
              props.writeParams(p.shapeRequest!.block, { [p.shapeRequest!.key]: text });
              p.setShapeRequest(undefined);
            }}
            onClose={() => p.setShapeRequest(undefined)}
          />
        </Layer>
      )}
    </>
  );
}
