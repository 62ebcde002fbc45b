import { describe, expect, it } from 'vitest';
import { UndoHistory } from '../src/document/undo';

describe('UndoHistory', () => {
  it('walks back and forth between texts', () => {
    const h = new UndoHistory();
    h.record('a');
    h.record('b');
    expect(h.undo('c')).toBe('b');
    expect(h.undo('b')).toBe('a');
    expect(h.undo('a')).toBeUndefined();
    expect(h.canUndo).toBe(false);
    expect(h.redo('a')).toBe('b');
    expect(h.redo('b')).toBe('c');
    expect(h.canRedo).toBe(false);
  });

  it('ignores a text equal to the top and keeps the future then', () => {
    const h = new UndoHistory();
    h.record('a');
    h.record('b');
    h.undo('c');
    h.record('a');
    expect(h.canRedo).toBe(true);
    expect(h.past).toEqual(['a']);
  });

  it('empties the future on a new edit after an undo', () => {
    const h = new UndoHistory();
    h.record('a');
    h.undo('b');
    h.record('x');
    expect(h.canRedo).toBe(false);
  });

  it('loses the oldest entry past the limit of 200', () => {
    const h = new UndoHistory();
    for (let i = 0; i <= 200; i++) h.record(`t${i}`);
    expect(h.past.length).toBe(200);
    expect(h.past[0]).toBe('t1');
    expect(h.past[199]).toBe('t200');
  });

  it('clears both stacks', () => {
    const h = new UndoHistory();
    h.record('a');
    h.record('b');
    h.undo('c');
    h.clear();
    expect([h.canUndo, h.canRedo]).toEqual([false, false]);
  });
});
