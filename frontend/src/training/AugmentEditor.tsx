import { useEffect, useRef, useState } from 'react';
import { api } from '../client/client';
import { NO_DIALOG, pick_one } from '../client/pick';
import { useWindowServices } from '../client/useWindowServices';
import { PICTURE_EXTENSIONS } from '../params/choose';
import {
  AugmentAmounts,
  AugmentPresets,
  MAX_COPIES,
  OWN_MIX,
  amount_from_input,
  amount_to_input,
  apply_preset,
  copies_from_input,
  copies_lines,
  default_augment,
  parse_augment_text,
  preset_in_force,
  print_augment_text,
  type AugmentSettings,
} from './augment';

interface PreviewReply {
  picture: string;
  tiles: { image: string; note: string }[];
}

export interface AugmentEditorProps {
  value: string;
  onChange: (text: string) => void;
  copies?: boolean;
  source?: string | null;
  projectPath: string | null;
  note?: string;
  disabled?: boolean;
}

const last_name = (p: string) => p.split(/[\\/]/).filter((x) => x !== '').pop() ?? p;

/** Presets, checkboxes and amounts over one canonical text, with a preview strip of changed copies. */
export function AugmentEditor(p: AugmentEditorProps) {
  const client = api();
  const [typed, setTyped] = useState(p.value);
  const [typedError, setTypedError] = useState<string | null>(null);
  const [shown, setShown] = useState(false);
  const [chosen, setChosen] = useState<string | null>(null);
  const [seed, setSeed] = useState(1);
  const [reply, setReply] = useState<PreviewReply | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const ownValue = useRef(p.value);
  const windowed = useWindowServices(client);

  // A value from outside replaces what was typed.
  useEffect(() => {
    if (p.value !== ownValue.current) {
      ownValue.current = p.value;
      setTyped(p.value);
      setTypedError(null);
    }
  }, [p.value]);

  const parsed = parse_augment_text(p.value);
  const settings: AugmentSettings = parsed.ok ? parsed.settings : default_augment();
  const storedError = parsed.ok ? null : parsed.error;
  const error = typedError ?? storedError;

  const emit = (text: string) => {
    ownValue.current = text;
    p.onChange(text);
  };
  const setFromControls = (next: AugmentSettings) => {
    const text = print_augment_text(next);
    setTyped(text);
    setTypedError(null);
    emit(text);
  };

  const preset = preset_in_force(p.value);
  const presetHelp = AugmentPresets.find((x) => x.label === preset)?.help ?? OWN_MIX;
  const source = chosen !== null ? chosen.trim() || null : p.source ?? null;

  useEffect(() => {
    if (!shown || !source || !parsed.ok) {
      setLoading(false);
      return;
    }
    let wanted = true;
    setLoading(true);
    const timer = setTimeout(() => {
      client.augment_preview({ source, spec: p.value, count: 7, seed, projectPath: p.projectPath }).then(
        (r) => {
          if (!wanted) return;
          setReply(r as PreviewReply);
          setPreviewError(null);
          setLoading(false);
        },
        (e: Error) => {
          if (!wanted) return;
          setPreviewError(e.message);
          setLoading(false);
        },
      );
    }, 250);
    return () => {
      wanted = false;
      clearTimeout(timer);
    };
    // parsed.ok follows p.value
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client, shown, source, p.value, seed, p.projectPath]);

  const choosePicture = async () => {
    try {
      const start = await client.dialog_start(source ?? '', p.projectPath);
      const picked = await pick_one(client, {
        directory: false,
        filters: [{ name: 'Pictures', extensions: [...PICTURE_EXTENSIONS] }],
        ...(start ? { defaultPath: start } : {}),
      });
      if (picked !== null && picked !== NO_DIALOG) setChosen(picked);
    } catch {
      // A dialog that cannot open leaves the source as it was.
    }
  };

  const lines = p.copies ? copies_lines(settings) : { warning: null, info: null };
  const dis = p.disabled === true;
  return (
    <div className="augment-field">
      <div className="augment-row">
        <select
          aria-label="Augmentation preset"
          title={presetHelp}
          value={preset}
          disabled={dis}
          onChange={(e) => {
            const next = apply_preset(p.value, e.target.value, p.copies === true);
            if (next !== null) {
              setTyped(next);
              setTypedError(null);
              emit(next);
            }
          }}
        >
          {AugmentPresets.map((x) => (
            <option key={x.label} value={x.label} title={x.help}>
              {x.label}
            </option>
          ))}
          {preset === OWN_MIX && <option value={OWN_MIX}>{OWN_MIX}</option>}
        </select>
      </div>
      <div className="augment-row">
        {(
          [
            ['flipH', ' ↔ Mirror', 'Mirror left–right, half of the time'],
            ['flipV', ' ↕ Mirror', 'Mirror up–down, half of the time'],
            ['turn', ' ⟳ 90° turns', 'Turn by 0, 90, 180 or 270°'],
          ] as const
        ).map(([key, label, hover]) => (
          <label key={key} className="augment-check" title={hover}>
            <input
              type="checkbox"
              checked={settings[key]}
              disabled={dis}
              onChange={(e) => setFromControls({ ...settings, [key]: e.target.checked })}
            />
            {label}
          </label>
        ))}
      </div>
      <div className="augment-amounts">
        {AugmentAmounts.map((a) => (
          <label key={a.key} className="augment-amount" title={a.help}>
            <span>{a.label}</span>
            <input
              type="number"
              aria-label={a.label}
              min={0}
              max={a.max * a.factor}
              step={a.step}
              disabled={dis}
              value={amount_to_input(a, settings[a.key])}
              onChange={(e) => {
                const v = amount_from_input(a, e.target.value);
                if (v !== null) setFromControls({ ...settings, [a.key]: v });
              }}
            />
            <span className="muted">{a.unit}</span>
          </label>
        ))}
      </div>
      {p.copies && (
        <label className="augment-amount" title="Changed copies added per training picture; the held-back pictures are never changed">
          <span>Copies per picture</span>
          <input
            type="number"
            aria-label="Copies per picture"
            min={0}
            max={MAX_COPIES}
            step={1}
            disabled={dis}
            value={settings.copies}
            onChange={(e) => {
              const v = copies_from_input(e.target.value);
              if (v !== null) setFromControls({ ...settings, copies: v });
            }}
          />
        </label>
      )}
      <input
        className={`augment-text mono${typedError ? ' invalid' : ''}`}
        aria-label="Augmentation as text"
        placeholder="no changes"
        spellCheck={false}
        disabled={dis}
        value={typed}
        onChange={(e) => {
          const text = e.target.value;
          setTyped(text);
          const r = parse_augment_text(text);
          if (r.ok) {
            setTypedError(null);
            emit(text.trim());
          } else setTypedError(r.error);
        }}
      />
      {error && <div className="error-text">{error}</div>}
      {lines.warning && <div className="status-warning">{lines.warning}</div>}
      {lines.info && <div className="muted">{lines.info}</div>}
      {p.note && <div className="muted">{p.note}</div>}
      <div className="augment-preview-bar">
        <button type="button" className="ghost small" disabled={!client.inShell} onClick={() => setShown(!shown)}>
          {shown ? '▾ Hide preview' : '▸ Preview on a picture'}
        </button>
        {shown && (
          <>
            <button type="button" className="ghost small" title="Draw other random changes" onClick={() => setSeed(seed + 1)}>
              ↻ Other changes
            </button>
            {windowed ? (
              <button type="button" className="ghost small" onClick={choosePicture}>
                Choose picture…
              </button>
            ) : (
              <input
                className="mono augment-picture"
                aria-label="Picture to preview on"
                placeholder="path of a picture"
                spellCheck={false}
                value={chosen ?? ''}
                onChange={(e) => setChosen(e.target.value === '' ? null : e.target.value)}
              />
            )}
            {reply && (
              <span className="muted mono" title={reply.picture}>
                {last_name(reply.picture)}
              </span>
            )}
          </>
        )}
      </div>
      {shown && !source && <div className="muted">{windowed ? 'Choose a picture to see the changes on.' : 'Type the path of a picture to see the changes on.'}</div>}
      {shown && previewError && <div className="error-text">{previewError}</div>}
      {shown && reply && (
        <div className={`augment-strip${loading ? ' loading' : ''}`}>
          {reply.tiles.map((t, i) => (
            <figure key={i}>
              <img src={t.image} alt={t.note} title={t.note} />
              <figcaption>{i === 0 ? 'as it is' : t.note}</figcaption>
            </figure>
          ))}
        </div>
      )}
    </div>
  );
}
