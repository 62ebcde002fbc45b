import { useEffect, useRef, useState } from 'react';
import { rejection_text, type ApiClient } from '../client/client';
import { count_text } from '../client/display';

/** The reply of `dataset_split`. */
export interface SplitReport {
  train: number;
  check: number;
  groups: number;
  check_groups: number;
  examples: [string, number][];
  look_alikes: number;
  look_alike_examples: { check: string; train: string; similarity: number | null }[];
  few_groups: boolean;
  joined_look_alikes: number;
}

/** The "Keep together" choices: the `group` number of the split and training commands. */
export const GROUPINGS: [number, string][] = [
  [0, 'Automatic: copies, augmentations and video neighbours together'],
  [1, 'Names sharing their first part (IMG_…)'],
  [2, 'Names sharing their first 2 parts (IMG_5_…)'],
  [3, 'Names sharing their first 3 parts'],
  [-1, 'Every picture on its own'],
];

/** The muted tail of the counts sentence: examples of groups and joined look-alikes. */
export function kept_together_text(r: SplitReport): string {
  let text = '';
  if (r.examples.length > 0) text += ` Kept together, for example: ${r.examples.map(([n, c]) => `${n} (${c})`).join(', ')}.`;
  if (r.joined_look_alikes > 0)
    text += ` ${count_text(r.joined_look_alikes, 'picture', 'pictures')} joined a group because they look nearly the same as one in it (neighbouring frames, copies).`;
  return text;
}

/** The warning about check pictures that look like training pictures; none without look-alikes. */
export function look_alike_text(r: SplitReport): string | undefined {
  if (r.look_alikes <= 0) return undefined;
  const list = r.look_alike_examples.map((p) => `${p.check} ≈ ${p.train}`).join(', ');
  const more = r.look_alikes > r.look_alike_examples.length ? ', …' : '';
  return (
    `⚠ ${r.look_alikes} check picture${r.look_alikes === 1 ? ' looks' : 's look'} almost the same as a training picture (` +
    `${list}${more}). The check will flatter the model: keep these together by name, or remove the duplicates. ` +
    "Frames of one video often look alike all through; then test on a video the model never saw (import only some videos' frames with ⤓ Add pictures' name filter)."
  );
}

export interface SplitCheckProps {
  client: ApiClient;
  dir: string;
  group: number;
  setGroup: (group: number) => void;
  forModel: 'anomaly' | 'detector';
  disabled?: boolean;
  /** Any value; a change asks for the split again. */
  refresh: number;
}

/** How a training run would split the dataset, and what would still straddle the split. */
export function SplitCheck(p: SplitCheckProps) {
  const [report, setReport] = useState<SplitReport | undefined>();
  const [error, setError] = useState<string | undefined>();
  const latest = useRef(0);

  useEffect(() => {
    const asked = ++latest.current;
    p.client.dataset_split(p.dir, p.group, p.forModel).then(
      (r) => {
        if (asked !== latest.current) return;
        setReport(r as SplitReport);
        setError(undefined);
      },
      (e) => {
        if (asked !== latest.current) return;
        setError(rejection_text(e));
      },
    );
  }, [p.client, p.dir, p.group, p.forModel, p.refresh]);

  const warn = report !== undefined && (report.look_alikes > 0 || report.few_groups);
  const alike = report && look_alike_text(report);
  return (
    <div className={`train-split${warn ? ' warn' : ''}`}>
      <label>
        Keep together{' '}
        <select value={p.group} disabled={p.disabled} onChange={(e) => p.setGroup(Number(e.target.value))}>
          {GROUPINGS.map(([g, label]) => (
            <option key={g} value={g}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <p className="muted">
        Pictures of the same thing go to the same side, so the check pictures are really new to the model. Otherwise it is tested on
        what it has already seen, and looks better than it will be on the line.
      </p>
      {!report && !error && <p className="muted">Checking the split…</p>}
      {report && (
        <>
          <p className="split-counts">
            <b>{report.train}</b> training and <b>{report.check}</b> check pictures, from {report.groups} groups ({report.check_groups} held
            back).
            {kept_together_text(report) && <span className="muted">{kept_together_text(report)}</span>}
          </p>
          {report.few_groups && (
            <p className="status-warning">
              The pictures form fewer than 5 groups this way, too few to hold whole groups back, so they are split one by one. Choose another
              way to keep them together, or check the look-alikes below.
            </p>
          )}
          {alike ? <p className="status-warning">{alike}</p> : <p className="status-good">No check picture looks like a copy of a training picture.</p>}
        </>
      )}
      {error && <p className="dataset-error">{error}</p>}
    </div>
  );
}
