import { Component, type ErrorInfo, type ReactNode } from 'react';

interface Props {
  children?: ReactNode;
  /** Called with the error once it is caught (a dialog's owner closes the dialog). */
  onError?: (error: unknown) => void;
  /** What to show instead; without one the whole page becomes the crash panel. */
  fallback?: (error: unknown, reset: () => void) => ReactNode;
}

interface State {
  error: unknown;
  failed: boolean;
}

export class CrashBoundary extends Component<Props, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('ZORQ Studio caught an error', error, info.componentStack);
    this.props.onError?.(error);
  }

  private reset = () => this.setState({ error: null, failed: false });

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    if (this.props.fallback) return this.props.fallback(this.state.error, this.reset);
    const error = this.state.error;
    const message = error instanceof Error ? error.message : String(error);
    return (
      <div className="crash" role="alert">
        <h1>Something went wrong in ZORQ Studio</h1>
        <pre className="mono">{message}</pre>
        <p>Your graph was autosaved. Reload the editor and you will be offered to restore it.</p>
        <button type="button" onClick={() => window.location.reload()}>
          Reload editor
        </button>
      </div>
    );
  }
}
