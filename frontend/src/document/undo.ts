/** Two stacks of compact document texts; `past` keeps at most `limit` entries. */
export class UndoHistory {
  past: string[] = [];
  future: string[] = [];

  constructor(readonly limit = 200) {}

  record(text: string): void {
    if (this.past[this.past.length - 1] === text) return;
    this.past.push(text);
    if (this.past.length > this.limit) this.past.shift();
    this.future = [];
  }

  undo(current: string): string | undefined {
    const entry = this.past.pop();
    if (entry !== undefined) this.future.push(current);
    return entry;
  }

  redo(current: string): string | undefined {
    const entry = this.future.pop();
    if (entry !== undefined) this.past.push(current);
    return entry;
  }

  get canUndo(): boolean {
    return this.past.length > 0;
  }

  get canRedo(): boolean {
    return this.future.length > 0;
  }

  clear(): void {
    this.past = [];
    this.future = [];
  }
}
