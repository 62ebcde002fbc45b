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

void movingData().then((move) => {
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
