import { useCallback, useEffect, useRef, useState } from 'react';
import { rejection_text } from '../client/client';
import { useEscape } from '../client/escape';
import { count_text } from '../client/display';

/** One camera of the `discover_cameras` reply. */
export interface DiscoveredCamera {
  name: string;
  host: string;
  service: string;
  hardware: string | null;
  location: string | null;
  /** "{name}, rtsp://{host}:554/STREAM-PATH": a camera-list line the user completes. */
  line: string;
}

type Phase = { kind: 'searching' } | { kind: 'done'; cameras: DiscoveredCamera[] } | { kind: 'failed'; message: string };

interface Props {
  /** The back end's camera search (`discover_cameras` with its default time). */
  search: () => Promise<unknown>;
  /** Puts text on the clipboard; rejects when the clipboard refuses it. */
  copy: (text: string) => Promise<void>;
  onClose: () => void;
}

const STREAM_PATH_NOTE =
  ' Each row still needs its stream path — the part after the address — which the camera will only tell someone with its user name and password. Your camera\u2019s manual lists it, and it is the same for every camera of one model.';


/** "Cameras on this network": finds ONVIF cameras and copies ready lines for a camera list file. */
export function CameraFinder({ search, copy, onClose }: Props) {
  const [phase, setPhase] = useState<Phase>({ kind: 'searching' });
  const [ticked, setTicked] = useState<ReadonlySet<string>>(new Set());
  const [copied, setCopied] = useState(false);
  const started = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const start = useCallback(() => {
    setPhase({ kind: 'searching' });
    setCopied(false);
    search().then(
      (reply) => {
        if (!mounted.current) return;
        const cameras = Array.isArray(reply) ? (reply as DiscoveredCamera[]) : [];
        setTicked(new Set(cameras.map((c) => c.service)));
        setPhase({ kind: 'done', cameras });
      },
      (error: unknown) => {
        if (mounted.current) setPhase({ kind: 'failed', message: rejection_text(error) });
      },
    );
  }, [search]);

  // One search per opening, however often the dialog is drawn.
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    start();
  }, [start]);

  useEscape(onClose);

  const cameras = phase.kind === 'done' ? phase.cameras : [];
  const chosen = cameras.filter((c) => ticked.has(c.service));
  const toggle = (service: string) =>
    setTicked((now) => {
      const next = new Set(now);
      if (next.has(service)) next.delete(service);
      else next.add(service);
      return next;
    });
  const copyRows = () => {
    copy(chosen.map((c) => c.line).join('\n')).then(
      () => mounted.current && setCopied(true),
      () => {},
    );
  };

  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="camera-finder-title">
        <h2 id="camera-finder-title">Cameras on this network</h2>
        {phase.kind === 'searching' && <p className="muted">Asking every camera on this network to say hello…</p>}
        {phase.kind === 'failed' && <p className="error-text">{phase.message}</p>}
        {phase.kind === 'done' && cameras.length === 0 && (
          <p>
            No camera answered. Cameras only answer on their own network, so if they are on a separate VLAN this has to run on a
            machine that can see them. Cameras with ONVIF turned off never answer and have to be listed by hand.
          </p>
        )}
        {cameras.length > 0 && (
          <>
            <table className="discover-list">
              <tbody>
                {cameras.map((c) => (
                  <tr key={c.service}>
                    <td>
                      <input type="checkbox" aria-label={c.name} checked={ticked.has(c.service)} onChange={() => toggle(c.service)} />
                    </td>
                    <td>
                      <b>{c.name}</b>
                      {c.location ? ` · ${c.location}` : ''}
                      <div className="mono muted">{c.host}</div>
                    </td>
                    <td>{c.hardware ?? ''}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            <p className="muted">
              {count_text(cameras.length, 'camera found.', 'cameras found.')}
              {STREAM_PATH_NOTE}
            </p>
          </>
        )}
        <div className="dialog-actions">
          <button type="button" className="ghost" disabled={phase.kind === 'searching'} onClick={start}>
            Search again
          </button>
          {chosen.length > 0 && (
            <button type="button" onClick={copyRows}>
              {copied ? 'Copied' : `Copy ${count_text(chosen.length, 'row', 'rows')}`}
            </button>
          )}
          <button type="button" className="ghost" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
