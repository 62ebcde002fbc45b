import { useState } from 'react';
import type { QuickAddRequest } from '../palette/QuickAddMenu';
import type { ShapeKind } from '../shapes/shape_text';

export interface ShapeRequest {
  block: string;
  key: string;
  label: string;
  shape: ShapeKind;
  value: string;
}

/** Which dialogs and menus over the canvas are open, and for what. */
export function usePanels() {
  const [jsonOpen, setJsonOpen] = useState(false);
  const [camerasOpen, setCamerasOpen] = useState(false);
  const [folderTrainFor, setFolderTrainFor] = useState<string | null>(null);
  const [classifierFor, setClassifierFor] = useState<string | null>(null);
  const [recipeOpen, setRecipeOpen] = useState<{ preselect?: string } | null>(null);
  const [datasetOpen, setDatasetOpen] = useState<{ block: string; folder: string } | undefined>();
  const [modelsOpen, setModelsOpen] = useState(false);
  const [resultsFor, setResultsFor] = useState<string | null>(null);
  const [stationFor, setStationFor] = useState<{ block: string; folder: string } | null>(null);
  const [mapFolder, setMapFolder] = useState<string | null>(null);
  const [quickAdd, setQuickAdd] = useState<QuickAddRequest | undefined>();
  const [shapeRequest, setShapeRequest] = useState<ShapeRequest | undefined>();

  const anyOpen =
    jsonOpen ||
    camerasOpen ||
    folderTrainFor !== null ||
    classifierFor !== null ||
    recipeOpen !== null ||
    datasetOpen !== undefined ||
    modelsOpen ||
    resultsFor !== null ||
    stationFor !== null ||
    mapFolder !== null ||
    quickAdd !== undefined ||
    shapeRequest !== undefined;

  return {
    jsonOpen,
    setJsonOpen,
    camerasOpen,
    setCamerasOpen,
    folderTrainFor,
    setFolderTrainFor,
    classifierFor,
    setClassifierFor,
    recipeOpen,
    setRecipeOpen,
    datasetOpen,
    setDatasetOpen,
    modelsOpen,
    setModelsOpen,
    resultsFor,
    setResultsFor,
    stationFor,
    setStationFor,
    mapFolder,
    setMapFolder,
    quickAdd,
    setQuickAdd,
    shapeRequest,
    setShapeRequest,
    anyOpen,
  };
}

export type Panels = ReturnType<typeof usePanels>;
