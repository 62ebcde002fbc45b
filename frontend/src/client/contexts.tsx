import { createContext, useContext } from 'react';
import { BuiltinCatalog } from './catalog';
import type { NodeStats, PortValueValue, Registry, UiError } from './types';

export type Direction = 'LR' | 'TB' | 'BT';

/** The front end's view of the running graph, kept current by "zorq://run" events. */
export interface RunState {
  running: boolean;
  stats: Record<string, NodeStats>;
  previews: Record<string, { image: string; detections: number }>;
  messages: Record<string, { level: string; text: string }>;
  portValues: Record<string, Record<string, PortValueValue>>;
  failure?: UiError;
  /** ■ Stop was pressed on this page for the run going. */
  stopping?: boolean;
  /** How the last run ended without an error: stopped from here, or by itself (or elsewhere). */
  ended?: 'stopped' | 'ended';
  /** A run that another tab or window started is going; it is not this page's graph. */
  elsewhere?: boolean;
}

export interface RunStateView extends RunState {
  modelProblems: Record<string, string>;
  projectDir?: string;
  inRun?: ReadonlySet<string>;
  partialRun: boolean;
}

export function idle_run_state(running = false): RunState {
  return { running, stats: {}, previews: {}, messages: {}, portValues: {} };
}

export const RegistryContext = createContext<Registry>(BuiltinCatalog);
export const RunStateContext = createContext<RunStateView>({ ...idle_run_state(), modelProblems: {}, partialRun: false });
export const DirectionContext = createContext<Direction>('LR');

export const useRegistry = () => useContext(RegistryContext);
export const useRunState = () => useContext(RunStateContext);
export const useDirection = () => useContext(DirectionContext);
