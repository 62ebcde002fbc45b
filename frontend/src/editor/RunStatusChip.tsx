import { short_paths_in_text } from '../client/display';
import type { UiError } from '../client/types';
import type { Validation } from '../client/client';

export type StatusMessage = Validation;

interface Props {
  status: StatusMessage | undefined;
  failure: UiError | undefined;
  running: boolean;
  /** How the last run ended without an error, until the graph is changed. */
  ended?: 'stopped' | 'ended';
  /** Another tab's run is going, and how to stop it from here. */
  elsewhere?: boolean;
  onStopElsewhere?: () => void;
  /** Block id to the text of its missing or unsuitable model. */
  modelProblems?: Record<string, string>;
  onFocusBlock: (block: string) => void;
}

/** The editor's one place for failures, the run state and the last validation. */
export function RunStatusChip({ status, failure, running, ended, elsewhere, onStopElsewhere, modelProblems = {}, onFocusBlock }: Props) {
  const shown: UiError | undefined = failure ?? (status && !status.ok ? status : undefined);
  if (shown) {
    const node = shown.node ?? undefined;
    return (
      <button
        type="button"
        className="status err"
        title={shown.message}
        disabled={!node}
        onClick={() => node && onFocusBlock(node)}
      >
        ✕ {node ? `${node}: ` : ''}
        {short_paths_in_text(shown.message)}
      </button>
    );
  }
  if (running) return <span className="status ok">● Running</span>;
  if (elsewhere) {
    return (
      <button
        type="button"
        className="status warn"
        title="A graph that another tab or window started is running, not this one. Click to stop it; ▶ Run also stops it and runs this graph."
        onClick={onStopElsewhere}
      >
        ● Running in another tab
      </button>
    );
  }
  if (ended === 'stopped') return <span className="status" title="Stopped with ■ Stop">■ Stopped</span>;
  if (ended === 'ended') {
    return (
      <span className="status ok" title="The run ended without an error: its sources ran out of pictures, or it was stopped elsewhere">
        ✓ Run ended
      </span>
    );
  }
  // A block that cannot run says so before Run is pressed, with what to do instead.
  const [problemNode, problem] = Object.entries(modelProblems)[0] ?? [];
  if (problemNode && problem && !status?.ok) {
    const more = Object.keys(modelProblems).length - 1;
    return (
      <button type="button" className="status warn" title={problem} onClick={() => onFocusBlock(problemNode)}>
        ⚠ {problemNode}: {short_paths_in_text(problem)}
        {more > 0 && ` (+${more} more)`}
      </button>
    );
  }
  if (status?.ok) {
    return (
      <span className="status ok" title="Execution order">
        ✓ {status.order.join(' → ')}
      </span>
    );
  }
  return <span className="status">Not validated</span>;
}
