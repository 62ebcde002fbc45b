import { short_paths_in_text } from '../client/display';
import type { UiError } from '../client/types';
import type { Validation } from '../client/client';

export type StatusMessage = Validation;

interface Props {
  status: StatusMessage | undefined;
  failure: UiError | undefined;
  running: boolean;
  /** Block id to the text of its missing or unsuitable model. */
  modelProblems?: Record<string, string>;
  onFocusBlock: (block: string) => void;
}

/** The editor's one place for failures, the run state and the last validation. */
export function RunStatusChip({ status, failure, running, modelProblems = {}, onFocusBlock }: Props) {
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
