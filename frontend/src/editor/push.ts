// Hot parameters reach a running graph 120 ms after the last change of each block and key.

export const PUSH_DELAY_MS = 120;

export interface PushTarget {
  set_node_param(node: string, key: string, value: unknown): Promise<unknown>;
  node_command(node: string, command: string): Promise<unknown>;
}

export class ParamPusher {
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(
    private readonly target: PushTarget,
    /** Folder sources held on one picture: they send it again after each accepted change. */
    private readonly paused: () => Iterable<string>,
    private readonly onResult: (error: string | undefined) => void,
  ) {}

  push(node: string, key: string, value: unknown): void {
    const slot = `${node}\u0000${key}`;
    const old = this.timers.get(slot);
    if (old !== undefined) clearTimeout(old);
    this.timers.set(
      slot,
      setTimeout(() => {
        this.timers.delete(slot);
        this.target.set_node_param(node, key, value).then(
          () => {
            this.onResult(undefined);
            for (const folder of this.paused()) this.target.node_command(folder, 'again').catch(() => {});
          },
          (e: unknown) => this.onResult(`${node}: ${e instanceof Error ? e.message : String(e)}`),
        );
      }, PUSH_DELAY_MS),
    );
  }
}
