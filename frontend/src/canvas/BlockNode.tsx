import { NodeResizer, useStore, type NodeProps } from '@xyflow/react';
import { memo, useState } from 'react';
import { useDirection, useRegistry, useRunState } from '../client/contexts';
import { short_path, short_paths_in_text } from '../client/display';
import type { BlockItem } from '../document/document';
import { useBlockActions } from './actions';
import { BlockPort } from './BlockPort';
import { FolderSteps } from './FolderSteps';
import { PixelProbe } from './PixelProbe';
import { PortValuePopup } from './PortValuePopup';

function out_of_run_text(partial: boolean, running: boolean): string {
  if (partial) return running ? 'Not in this run (Run up to here)' : 'Not in the last run (Run up to here)';
  return running ? 'Added after Run: ↻ Apply changes to include it' : 'Added after the last run: ▶ Run to include it';
}

export function model_line_text(problem: string): string {
  const head = problem.startsWith('No model') ? problem.slice(0, problem.search(/[:.]|$/)) : "The model folder isn't for this block";
  // Installing is no way out when the model cannot be downloaded: the block says so.
  const blocked = problem.includes("can't be downloaded") ? " (can't be downloaded)" : '';
  return `⚠ ${head}${blocked} · select to fix`;
}

/**
 * The badge over a live thumbnail: a classifier's one whole-picture detection is its verdict, so
 * it shows the class and confidence (from the latest detections value), others the count.
 */
export function preview_badge_text(kind: string, count: number, detections: unknown): string {
  const items = (detections as { items?: unknown } | undefined)?.items;
  const first = Array.isArray(items) ? (items[0] as { label?: unknown; score?: unknown } | undefined) : undefined;
  if (kind === 'ai.classify' && first && typeof first.label === 'string' && typeof first.score === 'number') {
    return `${first.label} · ${Math.round(first.score * 100)}%`;
  }
  return `${count} detections`;
}

function fixed1(n: number | null | undefined): string {
  return typeof n === 'number' && Number.isFinite(n) ? n.toFixed(1) : '–';
}

export const BlockNode = memo(function BlockNode({ id, data, selected }: NodeProps<BlockItem>) {
  const registry = useRegistry();
  const run = useRunState();
  const direction = useDirection();
  const actions = useBlockActions();
  const [openPort, setOpenPort] = useState<string | null>(null);

  const spec = registry[data.kind];
  const vertical = direction !== 'LR';
  // Sized by the user: the node's own width and height, not the measured size the props carry.
  const sized = useStore((s) => {
    const node = s.nodeLookup.get(id);
    return typeof node?.width === 'number' && typeof node?.height === 'number';
  });
  const frameOutputs = spec ? spec.outputs.filter((p) => p.type === 'frame').map((p) => p.name) : [];
  const values = run.portValues[id] ?? {};

  // Summary: the first text or path parameter, and how many files were picked.
  const textParam = spec?.params.find((p) => p.type === 'text' || p.type === 'path');
  const filesParam = spec?.params.find((p) => p.type === 'files');
  const textValue = textParam ? data.params[textParam.key] ?? textParam.default : undefined;
  const fullText = typeof textValue === 'string' ? textValue : '';
  let summary = textParam?.type === 'path' ? short_path(fullText, run.projectDir) : fullText;
  if (filesParam) {
    const files = data.params[filesParam.key];
    const picked = typeof files === 'string' ? files.split('\n').filter((l) => l.trim() !== '').length : 0;
    if (picked > 0) summary += ` · ${picked} picked`;
  }

  const failure = run.failure?.node === id ? run.failure.message : undefined;
  const message = run.messages[id];
  const problem = run.modelProblems[id];
  const showModel = !run.running && failure === undefined && !message && problem !== undefined;
  const outOfRun = run.inRun !== undefined && !run.inRun.has(id);
  const showOutOfRun = outOfRun && !showModel;
  const preview = run.previews[id];
  const stats = run.stats[id];

  const currentTab = data.previewPort && frameOutputs.includes(data.previewPort) ? data.previewPort : frameOutputs[0];

  const classes = ['block'];
  if (vertical) classes.push('vertical');
  if (sized) classes.push('sized');
  if (selected) classes.push('selected');
  if (run.running) classes.push('running');
  if (failure !== undefined) classes.push('failed');
  if (showModel) classes.push('needs-model');
  if (outOfRun && run.running) classes.push('not-in-run');

  const portsOf = (side: 'in' | 'out') =>
    (side === 'in' ? spec?.inputs ?? [] : spec?.outputs ?? []).map((p) => (
      <BlockPort
        key={`${side}:${p.name}`}
        port={p}
        side={side}
        direction={direction}
        value={side === 'out' ? values[p.name] : undefined}
        onValueClick={() => setOpenPort((open) => (open === p.name ? null : p.name))}
      />
    ));
  const upper = direction === 'TB' ? portsOf('in') : direction === 'BT' ? portsOf('out') : [];
  const lower = direction === 'TB' ? portsOf('out') : direction === 'BT' ? portsOf('in') : [];
  const openValue = openPort !== null ? values[openPort] : undefined;

  return (
    <div className={classes.join(' ')} data-category={spec ? spec.category : 'unknown'} data-kind={data.kind}>
      <NodeResizer
        isVisible={selected}
        minWidth={180}
        minHeight={60}
        lineClassName="block-resize-line"
        handleClassName="block-resize-handle"
      />
      {sized && selected && (
        <button type="button" className="block-unsize nodrag" title="Back to the automatic size" onClick={() => actions.unsize(id)}>
          ⤡
        </button>
      )}
      {vertical && upper.length > 0 && <div className="port-row top">{upper}</div>}
      <div className="block-header">
        <span className="block-dot" />
        <span className="block-title">{spec ? spec.title : data.kind}</span>
        {frameOutputs.length > 0 && (
          <button
            type="button"
            className={`eye nodrag${data.preview ? ' on' : ''}`}
            aria-pressed={data.preview === true}
            title={data.preview ? 'Hide live thumbnail' : "Show a live thumbnail of this node's frames (applies on the next Run)"}
            onClick={() => actions.togglePreview(id)}
          >
            👁
          </button>
        )}
      </div>
      {summary !== '' && (
        <div className="block-summary" title={fullText}>
          {summary}
        </div>
      )}
      {!vertical && spec && (spec.inputs.length > 0 || spec.outputs.length > 0) && (
        <div className="block-ports">
          <div className="port-col">{portsOf('in')}</div>
          <div className="port-col out">{portsOf('out')}</div>
        </div>
      )}
      {data.preview && frameOutputs.length > 1 && (
        <div className="preview-outputs" role="tablist" aria-label="Output shown in the thumbnail">
          {frameOutputs.map((port, i) => (
            <button
              key={port}
              type="button"
              role="tab"
              aria-selected={port === currentTab}
              className={`small nodrag${port === currentTab ? ' on' : ''}`}
              title={run.running ? `Show ${port} (from the next Run)` : `Show ${port} in the thumbnail`}
              onClick={() => actions.setPreviewPort(id, i === 0 ? undefined : port)}
            >
              {port}
            </button>
          ))}
        </div>
      )}
      {openPort !== null && openValue !== undefined && (
        <PortValuePopup port={openPort} value={openValue} onClose={() => setOpenPort(null)} />
      )}
      {data.kind === 'source.folder' && run.running && <FolderSteps node={id} />}
      {preview && (
        <div className="block-preview">
          <PixelProbe node={id} image={preview.image} alt={`Live preview of ${id}`} />
          {preview.detections > 0 && <span className="badge">{preview_badge_text(data.kind, preview.detections, values.detections)}</span>}
        </div>
      )}
      {stats && (
        <div className="block-stats">
          <span>{fixed1(stats.fps)} fps</span>
          <span>{fixed1(stats.busy_ms)} ms</span>
          <span className="muted">{stats.frames}</span>
          {(stats.skipped ?? 0) > 0 && (
            <span className="muted" title="Pictures and results this block let go">
              {stats.skipped} skipped
            </span>
          )}
        </div>
      )}
      {failure !== undefined && (
        <div className="block-failure" title={failure}>
          ✕ {short_paths_in_text(failure, run.projectDir)}
        </div>
      )}
      {showOutOfRun && <div className="block-info block-out-of-run">○ {out_of_run_text(run.partialRun, run.running)}</div>}
      {showModel && (
        <div className="block-warning" title={problem}>
          {model_line_text(problem)}
        </div>
      )}
      {message && (
        <div className={message.level === 'warn' ? 'block-warning' : 'block-info'} title={message.text}>
          {message.level === 'warn' ? '⚠' : 'ℹ'} {short_paths_in_text(message.text, run.projectDir)}
        </div>
      )}
      {!spec && <div className="block-error">Unknown node kind “{data.kind}”</div>}
      {vertical && lower.length > 0 && <div className="port-row bottom">{lower}</div>}
    </div>
  );
});
