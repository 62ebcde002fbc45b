import { useEffect, useState } from 'react';
import { api, rejection_text } from './client';
import { size_text } from './display';
import type { MoveState } from './types';

export function move_fraction(state: MoveState): number {
  if (state.total > 0) return Math.min(1, state.done / state.total);
  return state.note ? 1 : 0;
}

export function move_status_line(state: MoveState): string {
  if (state.note !== null) return state.failed ? "Some of it couldn't be moved." : 'Done. Starting ZORQ…';
  if (state.total > 0) {
    const base = `${size_text(state.done)} of ${size_text(state.total)}`;
    return state.current ? `${base} · ${state.current}` : base;
  }
  return 'Getting ready…';
}

/** The whole window while the data moves from the old per-user folder. */
export function DataMoveWindow({ initial }: { initial: MoveState }) {
  const [state, setState] = useState<MoveState>(initial);
  const [continueError, setContinueError] = useState<string | null>(null);

  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | undefined;
    api()
      .listen('zorq://data-move', (payload) => {
        if (payload && typeof payload === 'object') setState(payload as MoveState);
      })
      .then((stop) => {
        if (gone) stop();
        else unlisten = stop;
      })
      .catch(() => {});
    const timer = window.setInterval(() => {
      api()
        .data_move_status()
        .then((s) => {
          if (!gone && s) setState(s);
        })
        .catch(() => {});
    }, 1000);
    return () => {
      gone = true;
      unlisten?.();
      window.clearInterval(timer);
    };
  }, []);

  const startNow = () => {
    setContinueError(null);
    api()
      .data_move_continue()
      .catch((e) => setContinueError(rejection_text(e)));
  };

  return (
    <div className="data-move">
      <div className="data-move-card">
        <h1>Moving your ZORQ data</h1>
        <p>
          ZORQ now keeps everything in one folder next to the app: projects, models, downloaded datasets and settings. This
          happens once.
        </p>
        <dl className="data-move-paths">
          <dt>From</dt>
          <dd className="data-folder-path mono">{state.from}</dd>
          <dt>To</dt>
          <dd className="data-folder-path mono">{state.to}</dd>
        </dl>
        <progress max={1} value={move_fraction(state)} />
        <p>{move_status_line(state)}</p>
        {state.failed && (
          <>
            <p className="error-text">{state.note}</p>
            <p>Close any program using those files and restart ZORQ to try again, or start now without them.</p>
            <button type="button" onClick={startNow}>
              Start ZORQ now
            </button>
            {continueError !== null && <p className="error-text">{continueError}</p>}
          </>
        )}
      </div>
    </div>
  );
}
