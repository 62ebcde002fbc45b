// The autosave record and its offer at start. While the offer stands, its record stays as it was
// found and the work goes on being recorded in a second slot, promoted when the user chooses.
import { useEffect, useRef, useState } from 'react';
import { normalized_json, read_document, StarterGraph } from './document';
import { AUTOSAVE_NEXT_KEY, read_autosave, remove_autosave, write_autosave, type AutosaveRecord } from './storage';

const STARTER_TEXT = normalized_json(StarterGraph);

/**
 * The records a start finds: the one to offer, and the work to show beside the offer when the
 * last session ended while an offer stood. Records of the starter document count as none.
 * Without an offered record, later work is offered itself.
 */
export function autosave_at_start(): { offer?: AutosaveRecord; shown?: AutosaveRecord } {
  const worth = (r: AutosaveRecord | undefined) => (r && r.json !== STARTER_TEXT ? r : undefined);
  const offer = worth(read_autosave());
  const later = worth(read_autosave(AUTOSAVE_NEXT_KEY));
  if (offer) return later ? { offer, shown: later } : { offer };
  remove_autosave(AUTOSAVE_NEXT_KEY);
  if (!later) return {};
  write_autosave(later.path, later.json, later.at);
  return { offer: later };
}

/** The offer found at start and the document shown beside it (the starter, or the later work). */
export function start_work(): { offer?: AutosaveRecord; value: unknown; path: string | null } {
  const found = autosave_at_start();
  if (found.shown) {
    try {
      const value = JSON.parse(found.shown.json);
      read_document(value);
      return { offer: found.offer, value, path: found.shown.path };
    } catch {
      // not a graph: the starter document instead
    }
  }
  return { offer: found.offer, value: StarterGraph, path: null };
}

interface Work {
  docText: string;
  currentPath: string | null;
  dirty: boolean;
}

/**
 * Records dirty work 1000 ms after its last change and removes the record once the work is
 * clean; the pending offer and what Restore, Discard and a save do to the records.
 */
export function useAutosave(found: AutosaveRecord | undefined, work: Work) {
  const [offer, setOffer] = useState(found);
  const latest = useRef({ ...work, offer });
  latest.current = { ...work, offer };
  const { docText, currentPath, dirty } = work;

  useEffect(() => {
    const key = offer ? AUTOSAVE_NEXT_KEY : undefined;
    if (!dirty) {
      remove_autosave(key);
      return;
    }
    const timer = window.setTimeout(() => write_autosave(currentPath, docText, Date.now(), key), 1000);
    return () => window.clearTimeout(timer);
  }, [docText, currentPath, dirty, offer]);

  return {
    offer,
    /** The offered work was loaded: what was shown meanwhile is gone with it. */
    restored: () => {
      remove_autosave(AUTOSAVE_NEXT_KEY);
      setOffer(undefined);
    },
    /** The offered record goes; the work shown meanwhile becomes the record at once. */
    discard: () => {
      const now = latest.current;
      if (now.dirty) write_autosave(now.currentPath, now.docText);
      else remove_autosave();
      remove_autosave(AUTOSAVE_NEXT_KEY);
      setOffer(undefined);
    },
    /** The work was saved; an offered record stays until the user chooses. */
    saved: () => remove_autosave(latest.current.offer ? AUTOSAVE_NEXT_KEY : undefined),
  };
}
