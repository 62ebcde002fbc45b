import type { Dispatch, MutableRefObject, SetStateAction } from 'react';
import { CameraFinder } from '../cameras/CameraFinder';
import type { ApiClient } from '../client/client';
import { CrashBoundary } from '../client/CrashBoundary';
import type { Registry } from '../client/types';
import { DatasetBrowser } from '../datasets/DatasetBrowser';
import type { BlockItem, ProjectDocument, WireItem } from '../document/document';
import { EmbeddingMapDialog } from '../evaluation/EmbeddingMapDialog';
import { EvaluationDialogs } from '../evaluation/EvaluationDialogs';
import { StationView } from '../evaluation/StationView';
import { ModelsDialog } from '../models/ModelsDialog';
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

/** The dialogs over the editor; each one that fails closes alone. */
export function EditorDialogs(props: Props) {
  const { panels: p, client, latest, blocks, wires, registry, currentPath, updateParams, addBlock, setBlocks } = props;
  const projectPath = currentPath;
  const withParam = (kind: string, key: string, value: unknown) => {
    const id = addBlock(kind);
    setBlocks((bs) => bs.map((b) => (b.id === id ? { ...b, data: { ...b.data, params: { ...b.data.params, [key]: value } } } : b)));
  };
  return (
    <>
      {p.jsonOpen && (
        <CrashBoundary fallback={() => null} onError={() => p.setJsonOpen(false)}>
          <GraphJsonDialog doc={props.doc} onClose={() => p.setJsonOpen(false)} onLoad={props.loadDocument} />
        </CrashBoundary>
      )}
      {p.resultsFor !== null && (
        <CrashBoundary fallback={() => null} onError={() => p.setResultsFor(null)}>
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
        </CrashBoundary>
      )}
      {p.stationFor !== null && (
        <CrashBoundary fallback={() => null} onError={() => p.setStationFor(null)}>
          <StationView
            title={`Station · ${p.stationFor.block}`}
            folder={p.stationFor.folder}
            projectPath={currentPath}
            summary={client.inspection_summary}
            image={client.inspection_image}
            onClose={() => p.setStationFor(null)}
          />
        </CrashBoundary>
      )}
      {p.mapFolder !== null && (
        <CrashBoundary fallback={() => null} onError={() => p.setMapFolder(null)}>
          <EmbeddingMapDialog
            folder={p.mapFolder}
            classes={[]}
            projectPath={currentPath}
            map={client.embedding_map}
            thumbnail={(path, size) => client.picture_thumbnail(path, size)}
            stop={client.stop_training}
            onClose={() => p.setMapFolder(null)}
          />
        </CrashBoundary>
      )}
      {p.camerasOpen && (
        <CrashBoundary fallback={() => null} onError={() => p.setCamerasOpen(false)}>
          <CameraFinder
            search={client.discover_cameras}
            copy={(text) => navigator.clipboard.writeText(text)}
            onClose={() => p.setCamerasOpen(false)}
          />
        </CrashBoundary>
      )}
      {p.datasetOpen && (
        <CrashBoundary fallback={() => null} onError={() => p.setDatasetOpen(undefined)}>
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
        </CrashBoundary>
      )}
      {p.recipeOpen !== null && (
        <CrashBoundary fallback={() => null} onError={() => p.setRecipeOpen(null)}>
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
        </CrashBoundary>
      )}
      {p.classifierFor !== null && (
        <CrashBoundary fallback={() => null} onError={() => p.setClassifierFor(null)}>
          <ClassifierTrainDialog
            client={client}
            projectPath={projectPath}
            openMap={(folder) => p.setMapFolder(folder)}
            use={(model) => {
              updateParams(p.classifierFor!, { model });
              p.setClassifierFor(null);
            }}
            close={() => p.setClassifierFor(null)}
          />
        </CrashBoundary>
      )}
      {p.folderTrainFor !== null && (
        <CrashBoundary fallback={() => null} onError={() => p.setFolderTrainFor(null)}>
          <FolderTrainDialog
            client={client}
            projectPath={projectPath}
            use={(model) => {
              updateParams(p.folderTrainFor!, { model });
              p.setFolderTrainFor(null);
            }}
            close={() => p.setFolderTrainFor(null)}
          />
        </CrashBoundary>
      )}
      {p.modelsOpen && (
        <CrashBoundary fallback={() => null} onError={() => p.setModelsOpen(false)}>
          <ModelsDialog onClose={() => p.setModelsOpen(false)} />
        </CrashBoundary>
      )}
      {p.quickAdd && (
        <CrashBoundary fallback={() => null} onError={() => p.setQuickAdd(undefined)}>
          <QuickAddMenu request={p.quickAdd} registry={registry} onPick={props.pickQuickAdd} onClose={() => p.setQuickAdd(undefined)} />
        </CrashBoundary>
      )}
      {p.shapeRequest && (
        <CrashBoundary fallback={() => null} onError={() => p.setShapeRequest(undefined)}>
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
        </CrashBoundary>
      )}
    </>
  );
}
