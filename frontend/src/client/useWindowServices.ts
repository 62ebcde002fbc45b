import { useEffect, useState } from 'react';
import type { ApiClient } from './client';

/** Whether the shell's window services answer: false until the client knows they do. */
export function useWindowServices(client: Pick<ApiClient, 'hasWindow' | 'window_services'>): boolean {
  const [has, setHas] = useState(() => client.hasWindow === true);
  useEffect(() => {
    let live = true;
    client.window_services().then(
      (v) => live && setHas(v),
      () => live && setHas(false),
    );
    return () => {
      live = false;
    };
  }, [client]);
  return has;
}
