// The autosave record and its offer at start. While the offer stands, its record stays as it was
// found and the work goes on being recorded in a second slot, promoted when the user chooses.
import { useEffect, useRef, useState } from 'react';
import { normalized_json, read_document, StarterGraph } from './document';
import type { AutosaveMirror } from './autosaveMirror';
import { hold_page_lock, page_is_open, PAGE_ID } from './pages';
import { AUTOSAVE_KEY, AUTOSAVE_NEXT_KEY, read_autosave, remove_autosave, write_autosave, type AutosaveRecord } from './storage';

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
  write_autosave(later.path, later.json, later.at, undefined, later.page);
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

/** An offer as the banner shows it: `live` when the page that wrote it is open in another tab. */
export interface AutosaveOffer {
  record: AutosaveRecord;
  live: boolean;
}

/**
 * Records dirty work 1000 ms after its last change and removes the record once the work is
 * clean; the pending offer and what Restore, Discard and a save do to the records.
 * Work that is live in another tab is never overwritten or removed: beside it this page records
 * into the second slot for the rest of its life. The studio's copy (`mirror`) follows the main
 * record once it has been read, and offers its record when this address has none.
 */
export function useAutosave(found: AutosaveRecord | undefined, work: Work, mirror?: AutosaveMirror) {
  const [offer, setOffer] = useState(found);
  // Until the offer's page is known to be open or not, no banner shows.
  const [live, setLive] = useState<boolean | undefined>(found ? undefined : false);
  const latest = useRef({ ...work, offer });
  latest.current = { ...work, offer };
  // Set once this page has seen its work's record held by a live tab.
  const beside = useRef(false);
  const mirrorRead = useRef(false);
  const { docText, currentPath, dirty } = work;

  const mirrored = (record: AutosaveRecord | null) => {
    if (mirror && mirrorRead.current) mirror.write(record).catch(() => {});
  };
  const slot = () => (latest.current.offer || beside.current ? AUTOSAVE_NEXT_KEY : AUTOSAVE_KEY);
  const writeMain = (record: { path: string | null; json: string }) =>
    mirrored(write_autosave(record.path, record.json, Date.now(), AUTOSAVE_KEY, PAGE_ID));
  const removeMain = () => {
    remove_autosave();
    mirrored(null);
  };

  useEffect(() => {
    hold_page_lock();
    let wanted = true;
    if (found) void page_is_open(found.page).then((open) => wanted && setLive(open));
    if (mirror) {
      mirror.read().then(
        (copy) => {
          if (!wanted) return;
          mirrorRead.current = true;
          // The copy of work on another address, when this one has nothing to offer.
          if (!found && copy && copy.json !== STARTER_TEXT && !read_autosave()) {
            setOffer(copy);
            setLive(false);
          }
        },
        () => {},
      );
    }
    return () => {
      wanted = false;
    };
    // once per page
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!dirty) {
      if (slot() === AUTOSAVE_KEY) removeMain();
      else remove_autosave(AUTOSAVE_NEXT_KEY);
      return;
    }
    let wanted = true;
    const timer = window.setTimeout(async () => {
      if (slot() === AUTOSAVE_KEY) {
        const main = read_autosave();
        if (main && main.page !== PAGE_ID && (await page_is_open(main.page))) beside.current = true;
      }
      if (!wanted) return;
      if (slot() === AUTOSAVE_KEY) writeMain({ path: currentPath, json: docText });
      else write_autosave(currentPath, docText, Date.now(), AUTOSAVE_NEXT_KEY, PAGE_ID);
    }, 1000);
    return () => {
      wanted = false;
      window.clearTimeout(timer);
    };
    // slot() reads the offer through latest
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [docText, currentPath, dirty, offer]);

  const shown: AutosaveOffer | undefined = offer && live !== undefined ? { record: offer, live } : undefined;
  return {
    offer: shown,
    /** The offered work was loaded: what was shown meanwhile is gone with it. A copy of live work stays beside it. */
    restored: () => {
      if (live) beside.current = true;
      remove_autosave(AUTOSAVE_NEXT_KEY);
      setOffer(undefined);
    },
    /** The offered record goes; the work shown meanwhile becomes the record at once. Live work is left alone. */
    discard: () => {
      const now = latest.current;
      if (live) {
        beside.current = true;
        setOffer(undefined);
        return;
      }
      if (now.dirty) writeMain({ path: now.currentPath, json: now.docText });
      else removeMain();
      remove_autosave(AUTOSAVE_NEXT_KEY);
      setOffer(undefined);
    },
    /** The work was saved; an offered record stays until the user chooses. */
    saved: () => {
      if (slot() === AUTOSAVE_KEY) removeMain();
      else remove_autosave(AUTOSAVE_NEXT_KEY);
    },
  };
}
