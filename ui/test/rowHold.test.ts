import { describe, expect, it } from 'vitest';
import { markDuplicates } from '../src/lib/rows';
import { holdRows, isGone, RowHold, type GoneSlot, type Slot } from '../src/lib/rowHold';
import type { DisplayRow } from '../src/lib/types';
import { model } from './helpers';

const [a, b, c, d] = markDuplicates(['a', 'b', 'c', 'd'].map((id) => model({ id }))) as [
  DisplayRow,
  DisplayRow,
  DisplayRow,
  DisplayRow,
];
const gone = (row: DisplayRow): GoneSlot => ({ gone: true, id: `gone:${row.id}`, row });
const ids = (slots: readonly Slot[]) => slots.map((s) => s.id);

describe('held places', () => {
  it.each([
    ['a row that left keeps its place as a placeholder', [a, b, c], [a, c], ['a', 'gone:b', 'c']],
    ['a placeholder stays while its row is away', [a, gone(b), c], [a, c], ['a', 'gone:b', 'c']],
    ['a row that came back takes its placeholder again', [a, gone(b), c], [a, b, c], ['a', 'b', 'c']],
    ['rows keep their places when the order changes', [a, b, c], [c, b, a], ['a', 'b', 'c']],
    ['new rows go at the end', [a, c], [d, a, b, c], ['a', 'c', 'd', 'b']],
  ])('%s', (_, shown, next, expected) => {
    expect(ids(holdRows(shown as Slot[], next as DisplayRow[]))).toEqual(expected);
  });

  it('gives the list itself when nothing differs, and keeps the latest row objects', () => {
    const next = [a, b];
    expect(holdRows([a, b], next)).toBe(next);
    const newer = { ...b, sizeBytes: 5 };
    const out = holdRows([a, b, c], [a, newer]);
    expect(out[1]).toBe(newer);
    expect(isGone(out[2]!)).toBe(true);
  });
});

describe('row hold', () => {
  it('holds only while the pointer is over the table, in the same view, and lets go on release', () => {
    const hold = new RowHold();
    const first = [a, b, c];
    expect(hold.show(first, 'all', true)).toBe(first);
    // The pointer is elsewhere: the rows close up at once.
    expect(ids(hold.show([a, c], 'all', true))).toEqual(['a', 'c']);
    hold.enter();
    const onlyC = [c];
    const held = hold.show(onlyC, 'all', true);
    expect(ids(held)).toEqual(['gone:a', 'c']);
    expect(hold.holding).toBe(true);
    // Drawing again without a change draws the same.
    expect(hold.show(onlyC, 'all', true)).toBe(held);
    expect(hold.release()).toBe(true);
    expect(hold.show(onlyC, 'all', true)).toBe(onlyC);
    expect(hold.release()).toBe(false);
    // Another view, or a scan, is never held.
    expect(ids(hold.show([d], 'lmstudio', true))).toEqual(['d']);
    expect(ids(hold.show([a], 'lmstudio', false))).toEqual(['a']);
    hold.leave();
    expect(ids(hold.show([b], 'lmstudio', true))).toEqual(['b']);
  });
});
