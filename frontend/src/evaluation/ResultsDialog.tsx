import type { ReactNode } from 'react';

export type Tone = 'good' | 'warning' | 'critical' | undefined;

/** What every results dialog of a block is given: its title, its report, the report folder's pictures. */
export interface ResultsDialogProps {
  title: string;
  read: () => Promise<unknown>;
  image: (dir: string, picture: string) => Promise<string>;
  onClose: () => void;
}

/** One figure of a dialog's row of tiles. */
export function Tile({ label, value, tone, tip }: { label: string; value: string; tone?: Tone; tip?: string }) {
  return (
    <div className={`eval-tile${tone ? ` status-${tone}` : ''}`} title={tip}>
      <div className="muted">{label}</div>
      <b>{value}</b>
    </div>
  );
}

/** "Show N more" under a list cut to `shown` items, while more remain. */
export function ShowMore({ total, shown, page, onMore }: { total: number; shown: number; page: number; onMore: (shown: number) => void }) {
  if (total <= shown) return null;
  return (
    <button type="button" className="ghost" onClick={() => onMore(shown + page)}>
      Show {Math.min(page, total - shown)} more
    </button>
  );
}

/**
 * The frame of a results dialog: a click beside it or Close closes it. `note` stands beside
 * Close; `over` comes last, above the rest (a picture opened large).
 */
export function ResultsFrame({
  title,
  className = 'dialog eval-dialog',
  note,
  onClose,
  over,
  children,
}: {
  title: string;
  className?: string;
  note?: ReactNode;
  onClose: () => void;
  over?: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className={className} role="dialog" aria-label={title}>
        <h2>{title}</h2>
        {children}
        <div className="dialog-actions">
          {note != null && note !== false && <span className="muted">{note}</span>}
          <span className="spacer" />
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
        {over}
      </div>
    </div>
  );
}
