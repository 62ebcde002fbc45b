import { useCallback, useEffect, useRef, useState } from 'react';
import { rejection_text, type ApiClient } from '../client/client';
import { useEscape } from '../client/escape';
import { NO_DIALOG, pick_one, type NoDialog } from '../client/pick';
import { LabelEditor } from './LabelEditor';
import { SplitCheck } from './SplitCheck';
import { AnomalyTrainPanel } from '../training/AnomalyTrainPanel';
import { DetectorTrainPanel } from '../training/DetectorTrainPanel';
import { entry_tags, TAGS, type DatasetEntry, type DatasetView, type Tag } from './records';
import { count_text } from '../client/display';

const PAGE = 120;

export interface DatasetBrowserProps {
  client: ApiClient;
  /** The block's folder value as typed. */
  folder: string;
  title: string;
  projectPath: string | null;
  addModel?: (kind: string, modelPath: string) => void;
  onClose: () => void;
}

/** The visible list: newest first, filtered by reason and tag; the open picture always stays. */
export function visible_entries(entries: DatasetEntry[], reason: string, tag: Tag, openId?: string): DatasetEntry[] {
  return entries
    .slice()
    .reverse()
    .filter((e) => e.id === openId || ((reason === 'all' || e.reason === reason) && (tag === 'all' || entry_tags(e).includes(tag))));
}

function DatasetTile(p: {
  client: ApiClient;
  dir: string;
  entry: DatasetEntry;
  thumb: string | undefined;
  cache: Map<string, string>;
  onThumb: (id: string, url: string) => void;
  selected: boolean;
  root: HTMLElement | null;
  onClick: (ev: React.MouseEvent) => void;
  onToggle: () => void;
}) {
  const { entry } = p;
  const ref = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (p.thumb || p.cache.has(entry.id)) return;
    const el = ref.current;
    if (!el) return;
    let asked = false;
    const ask = () => {
      if (asked) return;
      asked = true;
      p.client.dataset_thumbnail(p.dir, entry.id).then(
        (url) => p.onThumb(entry.id, String(url)),
        () => {},
      );
    };
    if (typeof IntersectionObserver === 'undefined') {
      ask();
      return;
    }
    const io = new IntersectionObserver(
      (items) => {
        if (items.some((i) => i.isIntersecting)) {
          io.disconnect();
          ask();
        }
      },
      { root: p.root, rootMargin: '200px' },
    );
    io.observe(el);
    return () => io.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [entry.id, p.dir, p.thumb]);
  const n = entry.boxes.length;
  return (
    <button
      ref={ref}
      type="button"
      className={`dataset-tile${p.selected ? ' selected' : ''}`}
      title={entry.name ? `${entry.name}\n${entry.id}\n${entry.time}` : `${entry.id}\n${entry.time}`}
      data-id={entry.id}
      onClick={p.onClick}
    >
      <div className="dataset-thumb" style={{ aspectRatio: `${entry.width} / ${Math.max(1, entry.height)}` }}>
        {p.thumb && <img src={p.thumb} alt="" draggable={false} />}
        {entry.verdict && <span className={`dataset-verdict ${entry.verdict}`}>{entry.verdict.toUpperCase()}</span>}
      </div>
      <div className="dataset-caption">
        <span>
          {entry.reviewed && (
            <span className="dataset-reviewed" title="Reviewed">
              ✓{' '}
            </span>
          )}
          {entry.reason}
          {/* The picture's own name from where it was collected: what the user knows it by. */}
          {entry.name && <span className="muted"> · {entry.name}</span>}
        </span>
        {n > 0 && <span className="muted">{count_text(n, 'box', 'boxes')}</span>}
      </div>
      <input
        type="checkbox"
        className="dataset-check"
        aria-label="Select"
        checked={p.selected}
        onClick={(e) => e.stopPropagation()}
        onChange={p.onToggle}
      />
    </button>
  );
}

/** A dataset folder as tiles with filters, selection actions and the label editor. */
export function DatasetBrowser(p: DatasetBrowserProps) {
  const { client } = p;
  const [data, setData] = useState<DatasetView | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [loading, setLoading] = useState(false);
  const [tag, setTag] = useState<Tag>('all');
  const [reason, setReason] = useState('all');
  const [shown, setShown] = useState(PAGE);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [openId, setOpenId] = useState<string | undefined>();
  const [currentClass, setCurrentClass] = useState<string | undefined>();
  const [editorKey, setEditorKey] = useState(0);
  const [thumbs, setThumbs] = useState<Record<string, string>>({});
  const [importRow, setImportRow] = useState<
    { folder: string; pattern: string; busy: boolean; typed?: boolean; result?: string; error?: string } | undefined
  >();
  const [split, setSplit] = useState<{ group: number; forModel: 'anomaly' | 'detector' } | undefined>();
  const [panel, setPanel] = useState<'anomaly' | 'detector' | undefined>();
  const [detectorBusy, setDetectorBusy] = useState(false);
  const cache = useRef(new Map<string, string>());
  const grid = useRef<HTMLDivElement>(null);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const reply = (await client.dataset_open(p.folder, p.projectPath)) as DatasetView;
      setData(reply);
      setError(undefined);
      setCurrentClass((c) => c ?? reply.classes[0]);
    } catch (e) {
      setError(rejection_text(e));
    } finally {
      setLoading(false);
    }
  }, [client, p.folder, p.projectPath]);

  useEffect(() => {
    void load();
  }, [load]);

  // The label editor, while open, steps back itself.
  useEscape(() => {
    // A running detector training keeps its panel in front: the key goes no further.
    if (panel === 'detector' && detectorBusy) return;
    if (panel) setPanel(undefined);
    else p.onClose();
  }, openId === undefined);

  const entries = data?.entries ?? [];
  const visible = visible_entries(entries, reason, tag, openId);
  const dir = data?.dir ?? '';

  const replaceEntries = (changed: DatasetEntry[]) => {
    setData((d) => {
      if (!d) return d;
      const byId = new Map(changed.map((e) => [e.id, e]));
      return { ...d, entries: d.entries.map((e) => byId.get(e.id) ?? e) };
    });
  };
  const dropEntries = (ids: string[]) => {
    const gone = new Set(ids);
    setData((d) => (d ? { ...d, entries: d.entries.filter((e) => !gone.has(e.id)) } : d));
  };

  const setVerdicts = async (verdict: 'ok' | 'ng' | null) => {
    try {
      const changed = (await client.dataset_set_verdicts(dir, [...selected], verdict)) as DatasetEntry[];
      replaceEntries(changed);
      setSelected(new Set());
      setError(undefined);
    } catch (e) {
      setError(rejection_text(e));
    }
  };

  const removeSelected = async () => {
    const ids = [...selected];
    try {
      await client.dataset_remove(dir, ids);
    } catch (e) {
      setError(rejection_text(e));
    }
    dropEntries(ids);
    setSelected(new Set());
    setConfirmDelete(false);
  };

  const toggle = (id: string) =>
    setSelected((s) => {
      const n = new Set(s);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });

  // Tag and reason chips count over all entries.
  const tagCounts = new Map<Tag, number>([['all', entries.length]]);
  for (const e of entries) for (const t of entry_tags(e)) tagCounts.set(t, (tagCounts.get(t) ?? 0) + 1);
  const reasonCounts = new Map<string, number>();
  for (const e of entries) reasonCounts.set(e.reason, (reasonCounts.get(e.reason) ?? 0) + 1);
  const reasons = [...reasonCounts.entries()].sort((a, b) => b[1] - a[1]);

  const openIndex = openId === undefined ? -1 : visible.findIndex((e) => e.id === openId);
  const open = openIndex >= 0 ? visible[openIndex] : undefined;

  const deleteOpen = async () => {
    if (!open) return;
    try {
      await client.dataset_remove(dir, [open.id]);
    } catch (e) {
      setError(rejection_text(e));
    }
    const after = visible[openIndex + 1] ?? visible[openIndex - 1];
    dropEntries([open.id]);
    setOpenId(after?.id);
  };

  const addClass = async (name: string) => {
    if (!data) return;
    try {
      const classes = (await client.dataset_set_classes(dir, [...data.classes, name])) as string[];
      setData((d) => (d ? { ...d, classes } : d));
    } catch (e) {
      setError(rejection_text(e));
    }
  };

  const renameClass = async (from: string, to: string) => {
    try {
      await client.dataset_rename_class(dir, from, to);
      await load();
      setCurrentClass((c) => (c === from ? to : c));
      setEditorKey((k) => k + 1);
    } catch (e) {
      setError(rejection_text(e));
    }
  };

  const showFolder = async () => {
    try {
      await client.show_dataset_folder(dir);
    } catch (e) {
      setError(rejection_text(e));
    }
  };

  // Without the window's dialog the row opens with an empty folder field to type into.
  const chooseImport = async () => {
    let picked: string | null | NoDialog;
    try {
      const start = await client.dialog_start(p.folder, p.projectPath, true);
      picked = await pick_one(client, {
        title: "The folder with the pictures (any labels in a 'labels' folder beside it)",
        directory: true,
        ...(start ? { defaultPath: start } : {}),
      });
    } catch (e) {
      setError(rejection_text(e));
      return;
    }
    if (picked === NO_DIALOG) setImportRow((row) => row ?? { folder: '', pattern: '', busy: false, typed: true });
    else if (picked !== null) setImportRow({ folder: picked, pattern: '', busy: false });
  };

  // One import per request: Enter and the button do the same, and a folder once imported is
  // imported again only after its folder or filter is changed.
  const importing = useRef(false);
  const runImport = async () => {
    if (!importRow || importRow.folder.trim() === '' || importRow.result !== undefined || importing.current) return;
    importing.current = true;
    setImportRow({ ...importRow, busy: true, result: undefined, error: undefined });
    try {
      const r = (await client.dataset_import_yolo({
        folder: p.folder,
        images: importRow.folder.trim(),
        pattern: importRow.pattern,
        projectPath: p.projectPath,
      })) as { pictures: number; boxes: number; unlabelled: number; skipped: string[]; classes: string[] };
      let text = `Added ${count_text(r.pictures, 'picture', 'pictures')} with ${count_text(r.boxes, 'box', 'boxes')}`;
      if (r.unlabelled > 0) text += ` · ${r.unlabelled} to label (click one to start)`;
      if (r.skipped.length > 0) text += ` · ${r.skipped.length} unreadable`;
      if (r.classes.length > 0) text += ` · classes: ${r.classes.join(', ')}`;
      setImportRow((row) => (row ? { ...row, busy: false, result: text } : row));
      await load();
    } catch (e) {
      setImportRow((row) => (row ? { ...row, busy: false, error: rejection_text(e) } : row));
    } finally {
      importing.current = false;
    }
  };

  let body;
  if (panel === 'anomaly' && data) {
    body = (
      <AnomalyTrainPanel
        client={client}
        datasetDir={dir}
        pictures={entries.length}
        projectPath={p.projectPath}
        addBlock={(model) => p.addModel?.('ai.anomaly', model)}
        back={() => setPanel(undefined)}
      />
    );
  } else if (panel === 'detector' && data) {
    body = (
      <DetectorTrainPanel
        client={client}
        datasetDir={dir}
        entries={entries}
        classes={data.classes}
        projectPath={p.projectPath}
        addBlock={(model) => p.addModel?.('ai.detect', model)}
        back={() => setPanel(undefined)}
        onRunning={setDetectorBusy}
      />
    );
  } else if (open && data) {
    body = (
      <LabelEditor
        key={`${open.id}-${editorKey}`}
        client={client}
        dir={dir}
        entry={open}
        classes={data.classes}
        currentClass={currentClass}
        pickClass={setCurrentClass}
        addClass={(name) => void addClass(name)}
        renameClass={(from, to) => void renameClass(from, to)}
        saved={(entry, classes) => {
          replaceEntries([entry]);
          setData((d) => (d ? { ...d, classes } : d));
        }}
        position={`${openIndex + 1} / ${visible.length}`}
        previous={openIndex > 0 ? () => setOpenId(visible[openIndex - 1].id) : undefined}
        next={openIndex + 1 < visible.length ? () => setOpenId(visible[openIndex + 1].id) : undefined}
        back={() => setOpenId(undefined)}
        deletePicture={() => void deleteOpen()}
      />
    );
  } else {
    const rest = visible.length - shown;
    body = (
      <>
        {entries.length > 0 && (
          <div className="dataset-chips">
            {TAGS.filter(([t]) => t === 'all' || (tagCounts.get(t) ?? 0) > 0 || t === tag).map(([t, label]) => (
              <button key={t} type="button" className={`chip${t === tag ? ' active' : ''}`} onClick={() => setTag(t)}>
                {label} <em>{tagCounts.get(t) ?? 0}</em>
              </button>
            ))}
          </div>
        )}
        {reasons.length >= 2 && (
          <div className="dataset-chips">
            <button type="button" className={`chip${reason === 'all' ? ' active' : ''}`} onClick={() => setReason('all')}>
              any reason <em>{entries.length}</em>
            </button>
            {reasons.map(([r, n]) => (
              <button key={r} type="button" className={`chip${reason === r ? ' active' : ''}`} onClick={() => setReason(r)}>
                {r} <em>{n}</em>
              </button>
            ))}
          </div>
        )}
        <div className="dataset-bar">
          {selected.size > 0 ? (
            <>
              <button type="button" className="ghost" onClick={() => setSelected(new Set())}>
                Clear selection
              </button>
              <button type="button" className="ghost" title="Good parts: used to train anomaly models" onClick={() => void setVerdicts('ok')}>
                Mark OK
              </button>
              <button type="button" className="ghost" title="Defective parts: left out of anomaly training" onClick={() => void setVerdicts('ng')}>
                Mark NG
              </button>
              <button type="button" className="ghost" onClick={() => void setVerdicts(null)}>
                Clear verdict
              </button>
              {confirmDelete ? (
                <button type="button" className="danger" onClick={() => void removeSelected()}>
                  Really delete {selected.size}?
                </button>
              ) : (
                <button type="button" className="ghost" onClick={() => setConfirmDelete(true)}>
                  Delete {selected.size} selected
                </button>
              )}
            </>
          ) : (
            <span className="muted">Click a picture to label it · Ctrl-click to select several</span>
          )}
        </div>
        {data && visible.length === 0 && <p className="dataset-empty muted">No pictures yet. Run the graph; the Collect Dataset node saves them here.</p>}
        <div className="dataset-grid" ref={grid}>
          {visible.slice(0, shown).map((e) => (
            <DatasetTile
              key={e.id}
              client={client}
              dir={dir}
              entry={e}
              thumb={thumbs[e.id] ?? cache.current.get(e.id)}
              cache={cache.current}
              onThumb={(id, url) => {
                cache.current.set(id, url);
                setThumbs((t) => ({ ...t, [id]: url }));
              }}
              selected={selected.has(e.id)}
              root={grid.current}
              onToggle={() => toggle(e.id)}
              onClick={(ev) => {
                if (ev.ctrlKey || ev.metaKey || ev.shiftKey || selected.size > 0) toggle(e.id);
                else setOpenId(e.id);
              }}
            />
          ))}
        </div>
        {rest > 0 && (
          <button type="button" className="ghost dataset-more" onClick={() => setShown((n) => n + PAGE)}>
            Show more ({rest} left)
          </button>
        )}
      </>
    );
  }

  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && p.onClose()}>
      <div className={`dialog dataset-dialog${open && data && !panel ? ' labelling' : ''}`} role="dialog" aria-modal="true" aria-label={p.title}>
        <h2>{p.title}</h2>
        <div className="dataset-bar">
          <span>
            {data ? count_text(entries.length, 'picture', 'pictures') : loading ? 'Loading…' : ''}
            {data && data.damaged > 0 ? ` · ${data.damaged} unreadable` : ''}
          </span>
          <span className="spacer" />
          <button type="button" className="ghost" title="Pick up pictures saved since opening" disabled={loading} onClick={() => void load()}>
            ↻ Refresh
          </button>
          <button
            type="button"
            className="ghost"
            title="Add a folder of pictures: your own photos to label here, or pictures labelled elsewhere (YOLO format: Roboflow, Label Studio, many Kaggle datasets)"
            onClick={() => void chooseImport()}
          >
            ⤓ Add pictures…
          </button>
          {data && (
            <button type="button" className="ghost" onClick={() => void showFolder()}>
              Show folder
            </button>
          )}
          {data && !panel && (
            <button
              type="button"
              className="ghost"
              disabled={entries.length < 5}
              title={entries.length < 5 ? 'Needs at least 5 pictures' : 'Learns what good parts look like; no labelling needed'}
              onClick={() => {
                setOpenId(undefined);
                setPanel('anomaly');
              }}
            >
              Train anomaly model…
            </button>
          )}
          {data && !panel && (
            <button
              type="button"
              disabled={!entries.some((e) => e.reviewed)}
              title={entries.some((e) => e.reviewed) ? 'Learns to find the classes you labelled' : 'Label and accept some pictures first'}
              onClick={() => {
                setOpenId(undefined);
                setPanel('detector');
              }}
            >
              Train detector…
            </button>
          )}
          {data && (
            <button
              type="button"
              className={`ghost${split ? ' active' : ''}`}
              title="How training would split these pictures into training and check pictures"
              onClick={() => setSplit((s) => (s ? undefined : { group: 0, forModel: 'anomaly' }))}
            >
              Split check
            </button>
          )}
        </div>
        {data && <div className="dataset-dir mono muted">{data.dir}</div>}
        {importRow && (
          <div className="dataset-import dataset-bar">
            {importRow.typed ? (
              <input
                className="mono dataset-import-folder"
                aria-label="Folder with the pictures"
                placeholder="Folder with the pictures, e.g. /home/me/photos"
                autoFocus
                spellCheck={false}
                value={importRow.folder}
                onChange={(e) => setImportRow({ ...importRow, folder: e.target.value, result: undefined, error: undefined })}
                onKeyDown={(e) => e.key === 'Enter' && void runImport()}
              />
            ) : (
              <span className="mono" title={importRow.folder}>
                {importRow.folder}
              </span>
            )}
            <label>
              Only files matching{' '}
              <input
                value={importRow.pattern}
                placeholder="all, or e.g. *v1frame*"
                onChange={(e) => setImportRow({ ...importRow, pattern: e.target.value, result: undefined })}
              />
            </label>
            <button
              type="button"
              disabled={importRow.busy || importRow.folder.trim() === '' || importRow.result !== undefined}
              title={importRow.result !== undefined ? 'Imported: change the folder or the filter to import more' : undefined}
              onClick={() => void runImport()}
            >
              {importRow.busy ? 'Importing…' : importRow.result !== undefined ? '✓ Imported' : 'Import'}
            </button>
            <button type="button" className="ghost" onClick={() => setImportRow(undefined)}>
              Close
            </button>
            {importRow.result && <span className="muted">{importRow.result}</span>}
            {importRow.error && <span className="error-text">{importRow.error}</span>}
          </div>
        )}
        {error && <p className="dataset-error error-text">{error}</p>}
        {split && data && !open && (
          <div className="dataset-split">
            <div className="dataset-chips">
              {(['anomaly', 'detector'] as const).map((m) => (
                <button
                  key={m}
                  type="button"
                  className={`chip${split.forModel === m ? ' active' : ''}`}
                  onClick={() => setSplit({ ...split, forModel: m })}
                >
                  {m === 'anomaly' ? 'for an anomaly model' : 'for a detector'}
                </button>
              ))}
            </div>
            <SplitCheck
              client={client}
              dir={dir}
              group={split.group}
              setGroup={(group) => setSplit({ ...split, group })}
              forModel={split.forModel}
              refresh={split.forModel === 'detector' ? entries.filter((e) => e.reviewed).length : entries.filter((e) => e.verdict !== 'ng').length}
            />
          </div>
        )}
        {body}
        <div className="dialog-actions">
          <button type="button" className="ghost" onClick={p.onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
