import { useEffect, useMemo, useRef, useState } from 'react';
import { rejection_text } from '../client/client';

/** Reads a report on opening and again every 2 s while it says it is running. */
export function usePolledReport<T extends { running: boolean }>(read: () => Promise<unknown>): { report: T | null; error: string | null } {
  const [report, setReport] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const readRef = useRef(read);
  readRef.current = read;
  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let last: T | null = null;
    const once = async () => {
      try {
        last = (await readRef.current()) as T;
        if (!alive) return;
        setReport(last);
        setError(null);
      } catch (e) {
        if (!alive) return;
        setError(rejection_text(e));
      }
      if (alive && last?.running) timer = setTimeout(() => void once(), 2000);
    };
    void once();
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
    };
  }, []);
  return { report, error };
}

/** A picture of the results folder as a data URL, fetched once; null until loaded or when it fails. */
export function usePicture(load: (picture: string) => Promise<string>, picture: string | undefined, visible = true): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!picture || !visible || url) return;
    let alive = true;
    load(picture).then(
      (u) => alive && setUrl(u),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [picture, visible, url, load]);
  return url;
}

/** The loader of a report folder's pictures that usePicture takes. */
export function useReportPicture(image: (dir: string, picture: string) => Promise<string>, dir: string | undefined) {
  return useMemo(() => (picture: string) => image(dir ?? '', picture), [image, dir]);
}
