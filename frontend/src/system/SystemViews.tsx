import React, { useEffect, useRef, useState } from 'react';
import { api, rejection_text } from '../client/client';
import { useEscape } from '../client/escape';

interface GpuPackStatus {
  active: boolean;
  source: 'pack' | 'system' | null;
  supported: boolean;
  gpu: string | null;
  installed: string | null;
  available: string;
  download_bytes: number;
}

interface GpuProgress {
  stage: string;
  archive: string;
  done: number;
  total: number;
}

export function gb(bytes: number): string {
  return `${(bytes / 2 ** 30).toFixed(1)} GB`;
}

export function gpu_chip_look(s: GpuPackStatus): { label: string; tone: string; tip: string } {
  if (s.active) {
    return {
      label: '⚡ GPU ready',
      tone: 'ok',
      tip:
        s.source === 'system'
          ? `Using NVIDIA libraries already on this system (${s.gpu ?? 'NVIDIA GPU'})`
          : `NVIDIA acceleration active on ${s.gpu ?? 'this GPU'}`,
    };
  }
  if (s.installed) return { label: '⚡ Restart to use GPU', tone: 'warn', tip: 'The NVIDIA pack is installed; restart ZORQ Studio to load it' };
  if (s.supported && s.gpu) return { label: '⚡ Enable GPU', tone: 'offer', tip: `${s.gpu} found: install NVIDIA acceleration` };
  // A GPU without an installable pack: say so rather than offer an install that can only fail.
  if (s.gpu) {
    return {
      label: 'CPU only',
      tone: 'idle',
      tip: `${s.gpu} found, but this build of ZORQ can't install NVIDIA acceleration; ZORQ runs on the CPU`,
    };
  }
  return { label: 'CPU only', tone: 'idle', tip: 'No NVIDIA GPU found; ZORQ runs on the CPU' };
}

export function gpu_progress_text(p: GpuProgress | null): string {
  if (!p) return 'Starting…';
  const verb = p.stage === 'download' ? 'Downloading' : p.stage === 'verify' ? 'Checking' : 'Unpacking';
  return `${verb} ${p.archive} — ${gb(p.done)} of ${gb(p.total)}`;
}

const LICENCES: [string, string][] = [
  ['CUDA', 'https://docs.nvidia.com/cuda/eula/index.html'],
  ['cuDNN', 'https://docs.nvidia.com/deeplearning/cudnn/latest/reference/eula.html'],
  ['TensorRT', 'https://docs.nvidia.com/deeplearning/tensorrt/latest/reference/sla.html'],
];

/** The top bar's GPU chip; hidden when no status can be read. */
export function GpuChip() {
  const [status, setStatus] = useState<GpuPackStatus | null>(null);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    api()
      .gpu_pack_status()
      .then((s) => setStatus((s as GpuPackStatus | null) ?? null))
      .catch(() => setStatus(null));
  }, []);
  if (!status) return null;
  const look = gpu_chip_look(status);
  return (
    <>
      <button
        type="button"
        className={`gpu-chip ${look.tone}`}
        title={look.tip}
        disabled={look.tone === 'idle'}
        onClick={() => setOpen(true)}
      >
        {look.label}
      </button>
      {open && <GpuPackDialog status={status} onClose={() => setOpen(false)} />}
    </>
  );
}

export function GpuPackDialog({ status, onClose }: { status: GpuPackStatus; onClose: () => void }) {
  const [phase, setPhase] = useState<'idle' | 'installing' | 'done' | 'error'>(status.installed && !status.active ? 'done' : 'idle');
  const [progress, setProgress] = useState<GpuProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const installing = phase === 'installing';
  useEscape(() => !installing && onClose());
  const install = () => {
    setPhase('installing');
    setError(null);
    setProgress(null);
    api()
      .install_gpu_pack((p) => setProgress(p as GpuProgress))
      .then(() => setPhase('done'))
      .catch((e) => {
        setError(rejection_text(e));
        setPhase('error');
      });
  };
  const size = gb(status.download_bytes);
  const percent = progress && progress.total > 0 ? Math.round((100 * progress.done) / progress.total) : 0;
  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && !installing && onClose()}>
      <div className="dialog gpu-dialog" role="dialog" aria-label="NVIDIA acceleration">
        <h2>NVIDIA acceleration</h2>
        {status.active ? (
          <p>
            Active on {status.gpu} ({status.source === 'system' ? 'NVIDIA libraries already installed on this system' : `pack ${status.installed}`}). Detection
            uses TensorRT and video is decoded on the GPU. The first run of a model builds a TensorRT engine for your GPU, which takes a couple of
            minutes once.
          </p>
        ) : (
          <>
            <p>
              {status.gpu ?? 'Your NVIDIA GPU'} can run detection 10–30× faster than the CPU and decode video on the GPU. That needs NVIDIA's CUDA,
              cuDNN and TensorRT libraries ({status.available}).
            </p>
            <p className="muted">
              ZORQ downloads them directly from NVIDIA ({size} download, about half of that on disk; only the kernels for your GPU are kept). By
              installing you accept NVIDIA's license terms:{' '}
              {LICENCES.map(([name, url], i) => (
                <span key={name}>
                  <a href={url} target="_blank" rel="noreferrer">
                    {name}
                  </a>
                  {i < LICENCES.length - 1 ? ', ' : '.'}
                </span>
              ))}
            </p>
          </>
        )}
        {installing && (
          <>
            <progress max={100} value={percent} />
            <p>{gpu_progress_text(progress)}</p>
          </>
        )}
        {phase === 'done' && <p>Installed. Restart ZORQ Studio to use the GPU.</p>}
        {phase === 'error' && error && <p className="error-text">{error}</p>}
        <div className="dialog-actions">
          {phase === 'done' ? (
            <button type="button" onClick={() => void api().restart_app().catch(() => {})}>
              Restart now
            </button>
          ) : (
            !status.active && (
              <button type="button" disabled={installing} onClick={install}>
                {phase === 'error' ? 'Try again (resumes)' : `Download and install (${size})`}
              </button>
            )
          )}
          <span className="spacer" />
          <button type="button" className="ghost" disabled={installing} onClick={onClose}>
            {installing ? 'Installing…' : 'Close'}
          </button>
        </div>
      </div>
    </div>
  );
}

interface UpdateInfo {
  version: string;
  current: string;
  notes: string | null;
  date: string | null;
}

// Versions the user put off with "Later", for this page's lifetime.
const dismissed = new Set<string>();

/** The banner that offers a newer version, asked once 4 s after the editor starts. */
export function UpdateBanner({ delayMs = 4000 }: { delayMs?: number }) {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [notes, setNotes] = useState(false);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<{ done: number; total: number | null } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const timer = window.setTimeout(() => {
      api()
        .update_check()
        .then((r) => {
          const u = r as UpdateInfo | null;
          if (u && !dismissed.has(u.version)) setInfo(u);
        })
        .catch((e) => console.info('update check skipped:', rejection_text(e)));
    }, delayMs);
    return () => window.clearTimeout(timer);
  }, [delayMs]);
  if (!info) return null;
  const mb = (b: number) => Math.round(b / 1e6);
  const start = () => {
    setError(null);
    setRunning(true);
    setProgress(null);
    api()
      .update_install((p) => {
        const e = p as { done?: number; total?: number | null; stage?: string };
        if (e.stage === 'installing') setProgress(null);
        else if (typeof e.done === 'number') setProgress({ done: e.done, total: e.total ?? null });
      })
      .catch((e) => {
        setError(rejection_text(e));
        setRunning(false);
      });
  };
  return (
    <div className="update-banner" role="status">
      <div className="update-line">
        <span>
          <b>Version {info.version}</b> is available. You have {info.current}.
        </span>
        {running ? (
          <span>
            {progress
              ? `Downloading… ${mb(progress.done)} MB${progress.total !== null ? ` of ${mb(progress.total)} MB` : ''}`
              : 'Installing… the app will restart.'}
          </span>
        ) : (
          <>
            {info.notes && (
              <button type="button" className="ghost" onClick={() => setNotes(!notes)}>
                {notes ? "Hide what's new" : "What's new"}
              </button>
            )}
            <button type="button" onClick={start}>
              Update now
            </button>
            <button
              type="button"
              className="ghost"
              onClick={() => {
                dismissed.add(info.version);
                setInfo(null);
              }}
            >
              Later
            </button>
          </>
        )}
      </div>
      {running && progress && progress.total !== null && progress.total > 0 && <progress max={1} value={progress.done / progress.total} />}
      {notes && info.notes && <pre className="update-notes">{info.notes}</pre>}
      {error && <p className="error-text">{error}</p>}
    </div>
  );
}

interface CrashReport {
  id: string;
  kind: string;
  time: number;
  app_version: string;
  os: string;
  message: string;
  location?: string | null;
  thread?: string | null;
  backtrace?: string | null;
  log_tail?: string | null;
}

interface CrashStatus {
  consent: 'ask' | 'always' | 'never';
  reports: CrashReport[];
  can_send: boolean;
  version: string;
  log_dir: string;
  reports_dir: string;
}

export function crash_report_text(reports: CrashReport[]): string {
  return reports
    .map((r) => {
      const lines = [`${r.kind} · ZORQ ${r.app_version} · ${r.os} · ${new Date(r.time * 1000).toISOString()}`, r.message];
      if (r.location) lines.push(`at ${r.location}${r.thread ? ` (thread ${r.thread})` : ''}`);
      if (r.backtrace) lines.push('', 'Backtrace:', r.backtrace);
      if (r.log_tail) lines.push('', 'Log:', r.log_tail);
      return lines.join('\n');
    })
    .join(`\n\n${'─'.repeat(8)}\n\n`);
}

/** Asked once at start when a crash left reports and the user has not decided for all. */
export function CrashPrompt() {
  const [status, setStatus] = useState<CrashStatus | null>(null);
  const [details, setDetails] = useState(false);
  const [always, setAlways] = useState(false);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    api()
      .crash_reports()
      .then((s) => {
        const c = s as CrashStatus | null;
        if (c && c.consent === 'ask' && c.reports.length > 0) setStatus(c);
      })
      .catch(() => {});
  }, []);
  if (!status) return null;
  const newest = status.reports[status.reports.length - 1];
  const ids = status.reports.map((r) => r.id);
  const close = () => setStatus(null);
  const discard = () => {
    api()
      .discard_crash_reports(ids)
      .then(close)
      .catch((e) => setError(rejection_text(e)));
  };
  const send = async () => {
    setSending(true);
    setError(null);
    try {
      if (always) await api().set_crash_consent('always');
      await api().send_crash_reports(ids);
      close();
    } catch (e) {
      setError(rejection_text(e));
    } finally {
      setSending(false);
    }
  };
  const n = status.reports.length;
  return (
    <div className="backdrop">
      <div className="dialog crash" role="dialog" aria-label="Crash report">
        <h2>{newest.kind === 'panic' ? 'ZORQ Studio ran into an error' : 'ZORQ Studio closed unexpectedly'}</h2>
        <p>
          {n === 1 ? 'A crash report was' : `${n} crash reports were`} saved ({new Date(newest.time * 1000).toLocaleString()}).{' '}
          {status.can_send
            ? 'Sending it helps fix the problem. You can see exactly what is sent below.'
            : "This build can't send reports. If you'd like to help, email the report file to the ZORQ team."}
        </p>
        <button type="button" className="ghost" onClick={() => setDetails(!details)}>
          {details ? 'Hide details' : "Show what's in the report"}
        </button>
        {details && <pre>{crash_report_text(status.reports)}</pre>}
        {error && <p className="error-text">{error}</p>}
        {status.can_send ? (
          <div className="dialog-actions">
            <label>
              <input type="checkbox" checked={always} onChange={(e) => setAlways(e.target.checked)} /> Always send without asking
            </label>
            <span className="spacer" />
            <button type="button" disabled={sending} onClick={() => void send()}>
              {sending ? 'Sending…' : 'Send report'}
            </button>
            <button type="button" className="ghost" onClick={discard}>
              Don't send
            </button>
          </div>
        ) : (
          <>
            <p className="mono muted">{status.reports_dir}</p>
            <div className="dialog-actions">
              <button type="button" onClick={discard}>
                Delete report
              </button>
              <button type="button" className="ghost" onClick={close}>
                Keep it
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const [status, setStatus] = useState<CrashStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEscape(onClose);
  const read = () =>
    api()
      .crash_reports()
      .then((s) => setStatus(s as CrashStatus | null))
      .catch((e) => setError(rejection_text(e)));
  useEffect(() => {
    void read();
  }, []);
  const choose = (consent: 'ask' | 'always' | 'never') => {
    api()
      .set_crash_consent(consent)
      .then(read)
      .catch((e) => setError(rejection_text(e)));
  };
  return (
    <div className="backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog about-dialog" role="dialog" aria-label="About">
        <h2>
          ZORQ Studio {status && <span className="muted">{status.version}</span>}
        </h2>
        <h3>Crash reports</h3>
        <p>
          When ZORQ crashes it saves a report on this computer (error, app version, OS and the last lines of its log, which can include file paths). It is
          only sent with your permission.
        </p>
        <label className="settings-row">
          Send reports{' '}
          <select value={status?.consent ?? 'ask'} disabled={!status} onChange={(e) => choose(e.target.value as 'ask' | 'always' | 'never')}>
            <option value="ask">Ask me each time</option>
            <option value="always">Always, without asking</option>
            <option value="never">Never (and delete saved reports)</option>
          </select>
        </label>
        {status && <p className="mono muted">Logs: {status.log_dir}</p>}
        {error && <p className="error-text">{error}</p>}
        <div className="dialog-actions">
          <span className="spacer" />
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

/** The top bar's system corner: the GPU chip, the settings button and the About button. */
export function SystemBar({ SettingsView }: { SettingsView: (p: { onClose: () => void }) => React.ReactNode }) {
  const [settings, setSettings] = useState(false);
  const [about, setAbout] = useState(false);
  return (
    <>
      <GpuChip />
      <button type="button" className="ghost icon" title="Settings: accounts such as Kaggle" aria-label="Settings" onClick={() => setSettings(true)}>
        ⚙
      </button>
      <button type="button" className="ghost" title="About ZORQ Studio" onClick={() => setAbout(true)}>
        About
      </button>
      {settings && <SettingsView onClose={() => setSettings(false)} />}
      {about && <AboutDialog onClose={() => setAbout(false)} />}
    </>
  );
}
