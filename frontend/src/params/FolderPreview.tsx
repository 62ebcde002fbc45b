import { useEffect, useRef, useState } from 'react';
import { api } from '../client/client';
import { file_name } from '../client/display';
import { subfolder_value } from './values';

/** Reply of "folder_pictures". */
interface FolderPictures {
  exists: boolean;
  pictures: number;
  first: string[];
  thumbs: (string | null)[];
  other_files: number;
  below: [string, number][];
}

const grouped = (n: number) => n.toLocaleString();
const MAX_BELOW = 12;

/** What a source's folder holds, asked 300 ms after the folder text last changed. */
export function FolderPreview({
  folder,
  projectPath,
  onPick,
  layout = false,
}: {
  folder: string;
  projectPath: string | null;
  onPick: (value: string) => void;
  /** The block reads the folder's subfolders (a dataset layout): they are what it finds. */
  layout?: boolean;
}) {
  const [reply, setReply] = useState<FolderPictures | null>(null);
  const asked = useRef(0);

  useEffect(() => {
    const mine = ++asked.current;
    if (folder.trim() === '') {
      setReply(null);
      return;
    }
    const timer = window.setTimeout(() => {
      api()
        .folder_pictures(folder, projectPath, 4)
        .then(
          (r) => mine === asked.current && setReply(r as FolderPictures),
          () => mine === asked.current && setReply(null),
        );
    }, 300);
    return () => window.clearTimeout(timer);
  }, [folder, projectPath]);

  if (!reply || folder.trim() === '') return null;
  if (!reply.exists) return <div className="folder-preview error-text small">This folder doesn&apos;t exist.</div>;
  if (reply.pictures > 0) {
    const names = reply.first.map(file_name);
    return (
      <div className="folder-preview small">
        <div>
          <b>{grouped(reply.pictures)}</b>
          {reply.pictures === 1 ? ' picture' : ' pictures'}: {names.join(', ')}
          {reply.pictures > names.length ? ' …' : ''}
        </div>
        <div className="folder-thumbs">
          {reply.thumbs.map((src, i) =>
            src ? <img key={i} src={src} alt={names[i] ?? ''} title={names[i] ?? ''} /> : null,
          )}
        </div>
      </div>
    );
  }
  const others = reply.other_files;
  const below = reply.below ?? [];
  if (layout && below.length > 0) {
    // No total: a layout's subfolders may hold masks as well as pictures.
    const shown = below.slice(0, MAX_BELOW).map(([sub, count]) => `${sub} (${grouped(count)})`);
    return (
      <div className="folder-preview small">
        Pictures in its subfolders: {shown.join(', ')}
        {below.length > MAX_BELOW ? ` … and ${below.length - MAX_BELOW} more` : ''}
      </div>
    );
  }
  return (
    <div className="folder-preview small">
      No pictures directly in this folder
      {others > 0 ? ` (${others} other ${others === 1 ? 'file' : 'files'})` : ''}.
      {below.length > 0 ? ' Pictures are in:' : ''}
      {below.length > 0 && (
        <div className="folder-below">
          {below.slice(0, MAX_BELOW).map(([sub, count]) => (
            <button key={sub} type="button" className="chip" title="Use this folder" onClick={() => onPick(subfolder_value(folder, sub))}>
              {sub} ({grouped(count)})
            </button>
          ))}
          {below.length > MAX_BELOW && <span className="muted">… and {below.length - MAX_BELOW} more</span>}
        </div>
      )}
    </div>
  );
}
