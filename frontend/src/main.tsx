import '@fontsource/inter/400.css';
import '@fontsource/inter/600.css';
import '@fontsource/inter/700.css';
import '@fontsource/jetbrains-mono/400.css';
import '@fontsource/jetbrains-mono/700.css';
import '@xyflow/react/dist/style.css';
import './styles.css';
import { ReactFlowProvider } from '@xyflow/react';
import { createRoot } from 'react-dom/client';
import { in_shell } from './client/bridge';
import { api } from './client/client';
import { CrashBoundary } from './client/CrashBoundary';
import { DataMoveWindow } from './client/DataMoveWindow';
import type { MoveState } from './client/types';
import { EditorApp } from './editor/EditorApp';

const root = createRoot(document.getElementById('root')!);

async function movingData(): Promise<MoveState | null> {
  if (!in_shell) return null;
  try {
    return await api().data_move_status();
  } catch {
    return null;
  }
}

// The editor's own faces, loaded before the first screen is drawn: blocks are measured in them
// from the start, whatever fonts the machine has.
const FACES = ['14px Inter', '600 14px Inter', '700 14px Inter', '12px "JetBrains Mono"'];
const fontsLoaded = Promise.race([
  Promise.all(FACES.map((face) => document.fonts.load(face))),
  new Promise((resolve) => window.setTimeout(resolve, 3000)),
]).catch(() => {});

void Promise.all([movingData(), fontsLoaded]).then(([move]) => {
  root.render(
    <CrashBoundary>
      {move ? (
        <DataMoveWindow initial={move} />
      ) : (
        <ReactFlowProvider>
          <EditorApp />
        </ReactFlowProvider>
      )}
    </CrashBoundary>,
  );
});
