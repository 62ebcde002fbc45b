// Transport to the desktop shell's local server: one POST per command, and one
// server-sent-event stream per page that carries the replies and every event.

export interface Bridge {
  /** Sends one command; settles with its reply (or rejects with the back end's error value). */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a named event; resolves once the subscription stands. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** Tells whether the back end answers (true) or has gone (false), at once and on every change. */
  onLink?(handler: (answering: boolean) => void): () => void;
}

export const TOKEN_COOKIE = 'zorq_token';

/** The launch secret the shell put in a cookie, or null outside the shell. */
export function launchToken(cookie: string = typeof document === 'undefined' ? '' : document.cookie): string | null {
  for (const part of cookie.split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    if (part.slice(0, eq).trim() === TOKEN_COOKIE) {
      const value = decodeURIComponent(part.slice(eq + 1).trim());
      return value === '' ? null : value;
    }
  }
  return null;
}

interface EventSourceLike {
  readonly readyState: number;
  addEventListener(type: string, listener: (ev: { data?: string }) => void): void;
  close(): void;
}

export interface HttpBridgeOptions {
  token: string;
  fetch?: typeof fetch;
  openStream?: (url: string) => EventSourceLike;
  clientId?: string;
}

interface Pending {
  command: string;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

const CLOSED = 2;
export const LOST_CONNECTION = 'Lost the connection to the ZORQ Studio back end';
export const NOT_ANSWERING = 'ZORQ Studio is not answering: it was closed or has stopped';

function randomId(): string {
  const bytes = new Uint8Array(12);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export class HttpBridge implements Bridge {
  readonly clientId: string;
  private readonly token: string;
  private readonly doFetch: typeof fetch;
  private readonly openStream: (url: string) => EventSourceLike;
  private stream: EventSourceLike | null = null;
  private ready: Promise<void> | null = null;
  private nextCall = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private answering = true;
  private readonly linkHandlers = new Set<(answering: boolean) => void>();

  constructor(options: HttpBridgeOptions) {
    this.token = options.token;
    this.doFetch = options.fetch ?? ((input, init) => fetch(input, init));
    this.openStream = options.openStream ?? ((url) => new EventSource(url, { withCredentials: true }));
    this.clientId = options.clientId ?? randomId();
  }

  private connect(): Promise<void> {
    if (this.ready) return this.ready;
    this.ready = new Promise<void>((resolve, reject) => {
      let open = false;
      const stream = this.openStream(`/events?client=${encodeURIComponent(this.clientId)}`);
      this.stream = stream;
      stream.addEventListener('open', () => {
        open = true;
        this.setAnswering(true);
        resolve();
      });
      stream.addEventListener('error', () => {
        // Replies sent while the stream is down are lost, so no pending call can settle any more.
        this.failPending(LOST_CONNECTION);
        this.checkAnswering(stream);
        if (stream.readyState === CLOSED || !open) {
          stream.close();
          if (this.stream === stream) {
            this.stream = null;
            this.ready = null;
          }
          if (!open) reject(new Error(LOST_CONNECTION));
        }
      });
      stream.addEventListener('reply', (ev) => this.onReply(ev.data ?? ''));
      stream.addEventListener('zorq', (ev) => this.onEvent(ev.data ?? ''));
    });
    return this.ready;
  }

  private setAnswering(answering: boolean): void {
    if (this.answering === answering) return;
    this.answering = answering;
    for (const handler of [...this.linkHandlers]) handler(answering);
  }

  /** After the stream broke: the studio has gone when its address no longer answers, or when it refuses this page's stream. */
  private checkAnswering(stream: EventSourceLike): void {
    if (stream.readyState === CLOSED) {
      this.setAnswering(false);
      return;
    }
    this.doFetch('/', { method: 'GET', cache: 'no-store', credentials: 'same-origin' }).then(
      () => {},
      () => {
        // A stream that opened again meanwhile says otherwise.
        if (this.stream !== stream || stream.readyState !== 1) this.setAnswering(false);
      },
    );
  }

  onLink(handler: (answering: boolean) => void): () => void {
    this.linkHandlers.add(handler);
    handler(this.answering);
    return () => {
      this.linkHandlers.delete(handler);
    };
  }

  private failPending(message: string): void {
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const call of calls) call.reject(message);
  }

  private onReply(data: string): void {
    let reply: { id?: unknown; ok?: unknown; result?: unknown; error?: unknown };
    try {
      reply = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof reply.id !== 'number') return;
    const call = this.pending.get(reply.id);
    if (!call) return;
    this.pending.delete(reply.id);
    if (reply.ok === true) call.resolve(reply.result ?? null);
    else call.reject(reply.error ?? `${call.command} failed`);
  }

  private onEvent(data: string): void {
    let message: { event?: unknown; payload?: unknown };
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof message.event !== 'string') return;
    const handlers = this.listeners.get(message.event);
    if (!handlers) return;
    for (const handler of [...handlers]) handler(message.payload ?? null);
  }

  async invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    await this.connect();
    const id = this.nextCall++;
    const reply = new Promise<unknown>((resolve, reject) => {
      this.pending.set(id, { command, resolve, reject });
    });
    // The reply may arrive on the stream before the POST returns; it is handled when awaited below.
    reply.catch(() => {});
    try {
      const response = await this.doFetch(`/ipc/${encodeURIComponent(command)}`, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-Zorq-Token': this.token },
        body: JSON.stringify({ id, client: this.clientId, args: args ?? {} }),
      });
      if (!response.ok) {
        const detail = (await response.text().catch(() => '')).trim();
        throw `${command}: the back end refused the call (HTTP ${response.status}${detail ? `: ${detail}` : ''})`;
      }
    } catch (err) {
      if (this.pending.delete(id)) {
        if (typeof err === 'string') throw err;
        // fetch rejects with a TypeError only when nothing answered at the address.
        if (err instanceof TypeError) {
          this.setAnswering(false);
          throw NOT_ANSWERING;
        }
        throw `${command}: ${err instanceof Error ? err.message : String(err)}`;
      }
    }
    return reply;
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    let handlers = this.listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      this.listeners.set(event, handlers);
    }
    // A distinct wrapper per subscription, so the same handler can be subscribed twice.
    const entry = (payload: unknown) => handler(payload);
    handlers.add(entry);
    const unlisten = () => {
      this.listeners.get(event)?.delete(entry);
    };
    try {
      await this.connect();
    } catch (err) {
      unlisten();
      throw err;
    }
    return unlisten;
  }
}

/** The bridge of this page: present only when the shell gave the page its launch secret. */
let pageBridge: Bridge | null | undefined;
export function shellBridge(): Bridge | null {
  if (pageBridge === undefined) {
    const token = launchToken();
    pageBridge = token === null ? null : new HttpBridge({ token });
  }
  return pageBridge;
}

/** Decided once when the script loads. */
export const in_shell: boolean = launchToken() !== null;
