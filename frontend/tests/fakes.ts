import type { Bridge } from '../src/client/bridge';

/** A bridge whose commands answer from a table: a function result, or a rejection; others are no command. */
export function fakeBridge(answers: Record<string, (args: unknown) => unknown>) {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const calls: [string, unknown][] = [];
  const bridge: Bridge = {
    invoke: async (command, args) => {
      calls.push([command, args]);
      const answer = answers[command];
      if (!answer) throw `Command ${command} not found`;
      return answer(args);
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload));
  const listening = (event: string) => listeners.get(event)?.size ?? 0;
  return { bridge, calls, emit, listening };
}

export const reject = (value: unknown) => () => Promise.reject(value);

/** A promise settled by the test. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let rejectIt!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, no) => {
    resolve = ok;
    rejectIt = no;
  });
  return { promise, resolve, reject: rejectIt };
}
