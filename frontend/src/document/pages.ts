// Which editor pages of this address are open. Each page holds a lock named after its own id for
// as long as it lives, so another page can tell work that is live in a tab from work a closed tab
// left behind. Without the browser's lock service every page counts as the only one.

const LOCK_PREFIX = 'zorq.page:';

function random_id(): string {
  const bytes = new Uint8Array(8);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** This page's id, written into every autosave record it writes. */
export const PAGE_ID = random_id();

interface LockService {
  request(name: string, callback: () => Promise<void>): Promise<void>;
  query(): Promise<{ held?: { name?: string }[] }>;
}

const locks = (): LockService | undefined => (typeof navigator === 'undefined' ? undefined : (navigator as { locks?: LockService }).locks);

let holding = false;
/** Takes this page's lock; it is let go only when the page goes. */
export function hold_page_lock(): void {
  const service = locks();
  if (holding || !service) return;
  holding = true;
  service.request(LOCK_PREFIX + PAGE_ID, () => new Promise<void>(() => {})).catch(() => {});
}

/** Whether the page with this id is open now, other than this one. */
export async function page_is_open(id: string | undefined): Promise<boolean> {
  const service = locks();
  if (!id || id === PAGE_ID || !service) return false;
  try {
    const state = await service.query();
    return (state.held ?? []).some((lock) => lock.name === LOCK_PREFIX + id);
  } catch {
    return false;
  }
}
