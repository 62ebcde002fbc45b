import { useState } from 'react';
import { api } from '../client/client';
import { useBlockActions } from './actions';

/** Buttons of a picture-folder source while a graph runs: step through the pictures and hold one. */
export function FolderSteps({ node }: { node: string }) {
  const actions = useBlockActions();
  const [paused, setPaused] = useState(() => actions.isPaused(node));

  const send = (command: string, pause: boolean) => {
    actions.setPaused(node, pause);
    setPaused(pause);
    api()
      .node_command(node, command)
      .catch(() => {});
  };

  return (
    <div className="folder-steps nodrag">
      <button type="button" title="Previous picture (and pause)" onClick={() => send('prev', true)}>
        ⏮
      </button>
      {paused ? (
        <button type="button" title="Play" onClick={() => send('play', false)}>
          ▶
        </button>
      ) : (
        <button type="button" title="Pause on this picture: settings you change apply to it" onClick={() => send('pause', true)}>
          ⏸
        </button>
      )}
      <button type="button" title="Next picture (and pause)" onClick={() => send('next', true)}>
        ⏭
      </button>
    </div>
  );
}
