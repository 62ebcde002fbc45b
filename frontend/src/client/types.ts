// Records shared with the back end, as the commands and events carry them.

export type PortType = 'frame' | 'detections' | 'tensor' | 'event' | 'model' | 'any';
export type Category = 'source' | 'transform' | 'ai' | 'measure' | 'logic' | 'output';

export interface PortSpec {
  name: string;
  type: PortType | string;
  required: boolean;
}

export interface ParamSpec {
  key: string;
  label: string;
  type: 'text' | 'path' | 'files' | 'number' | 'integer' | 'bool' | 'select' | 'shape' | 'augment' | string;
  default: unknown;
  help?: string;
  hot?: boolean;
  placeholder?: string;
  files?: string[];
  directory?: boolean;
  save?: boolean;
  extensions?: string[];
  min?: number | null;
  max?: number | null;
  step?: number | null;
  options?: string[];
  shape?: 'polygon' | 'line';
  copies?: boolean;
}

export interface ModelParamLink {
  param: string;
  source: 'shipped' | 'recipe' | 'dataset';
}

export interface NodeSpec {
  kind: string;
  category: Category | string;
  title: string;
  description: string;
  inputs: PortSpec[];
  outputs: PortSpec[];
  params: ParamSpec[];
  keywords?: string[];
  model?: ModelParamLink;
}

export type Registry = Record<string, NodeSpec>;

/** Rejection of the four graph commands: the block at fault, or null. */
export interface UiError {
  message: string;
  node?: string | null;
}

export interface NodeStats {
  node: string;
  frames: number;
  fps: number | null;
  busy_ms: number | null;
  // Packets the block let go: pictures without a partner, drops of a live line.
  skipped?: number;
  // Times the run grew one of the block's input queues to end a standstill.
  queue_growths?: number;
}

export type PortValueValue =
  | { type: 'picture'; width: number; height: number; seq?: number }
  | { type: 'detections'; frame: number; count: number; items: { label: string; score: number; box: number[] }[] }
  | { type: 'event'; kind: string; frame: number; data: unknown }
  | { type: 'model'; folder: string; recipe: string }
  | { type: string; [key: string]: unknown };

export interface PortValue {
  node: string;
  port: string;
  value: PortValueValue;
}

/** A report of a running graph; `run` is the number of the run that sent it. */
export type RunEvent = (
  | { type: 'preview'; node: string; image: string; detections: number }
  | { type: 'stats'; nodes: NodeStats[] }
  | { type: 'log'; node: string; level: 'info' | 'warn' | string; message: string }
  | { type: 'port_values'; values: PortValue[] }
  | { type: 'stopped'; error: string | null; node: string | null }
) & { run?: number };

export interface MoveState {
  from: string;
  to: string;
  done: number;
  total: number;
  current: string;
  note: string | null;
  failed: boolean;
}

export interface DroppedBlock {
  kind: string;
  params: Record<string, unknown>;
  label: string;
}

export interface Folders {
  data: string;
  projects: string;
  datasets: string;
}
