import { describe, expect, it } from 'vitest';
import { markDuplicates, sortRows } from '../src/lib/rows';
import { SortIndex } from '../src/lib/sortIndex';
import type { SortDir, SortField } from '../src/lib/types';
import { anchoredScrollTop, rowWindow } from '../src/lib/virtualWindow';
import { model } from './helpers';

describe('row window', () => {
  it.each([
    // scrollTop, viewport, count, overscan -> start, end
    [0, 520, 1000, 0, 0, 10],
    [0, 520, 1000, 5, 0, 15],
    [52 * 100, 520, 1000, 5, 95, 115],
    [52 * 100 + 26, 520, 1000, 0, 100, 111],
    [52 * 995, 520, 1000, 5, 990, 1000],
    [0, 520, 3, 5, 0, 3],
    [-40, 520, 1000, 0, 0, 10],
    [0, 0, 1000, 2, 0, 2],
    [100, 520, 0, 5, 0, 0],
    // A list that got shorter than the old scroll position.
    [52 * 5000, 520, 1000, 5, 1000, 1000],
  ])('top %d, height %d, %d rows, overscan %d: rows %d to %d', (top, height, count, overscan, start, end) => {
    expect(rowWindow(top, height, 52, count, overscan)).toEqual({ start, end });
  });
});

describe('anchored scroll position', () => {
  const ids = Array.from({ length: 100 }, (_, i) => `r${i}`);
  const indexIn = (list: string[]) => (id: string) => list.indexOf(id);

  it('keeps the scroll position when rows below the top one go', () => {
    const next = ids.filter((id) => id !== 'r25');
    expect(anchoredScrollTop(52 * 20 + 10, 52, ids, indexIn(next))).toBe(52 * 20 + 10);
  });

  it('moves up with rows removed above the view, so the rows in sight stay', () => {
    const next = ids.filter((id) => !['r1', 'r2', 'r3'].includes(id));
    expect(anchoredScrollTop(52 * 20 + 10, 52, ids, indexIn(next))).toBe(52 * 17 + 10);
  });

  it('keeps the next row in place when the top row itself went', () => {
    const next = ids.filter((id) => id !== 'r20' && id !== 'r5');
    // r21 was at 52 px below the top; it stays there.
    expect(anchoredScrollTop(52 * 20, 52, ids, indexIn(next))).toBe(52 * 18);
  });

  it('moves down when a row comes back above the view', () => {
    const next = ['back', ...ids];
    expect(anchoredScrollTop(52 * 20, 52, ids, indexIn(next))).toBe(52 * 21);
  });

  it('leaves the top alone and gives up when nothing of the view is left', () => {
    expect(anchoredScrollTop(0, 52, ids, indexIn([]))).toBe(0);
    expect(anchoredScrollTop(52 * 20, 52, ids, () => -1)).toBe(52 * 20);
  });
});

describe('sort index', () => {
  const models = [
    model({ id: 'a', name: 'beta', sizeBytes: 5, lastModified: 3 }),
    model({ id: 'b', name: 'Alpha', sizeBytes: 7, lastModified: 0 }),
    model({ id: 'c', name: 'alpha', sizeBytes: 5, lastModified: 3 }),
    model({ id: 'd', name: 'gamma', sizeBytes: 1, lastModified: 9 }),
    model({ id: 'e', name: 'beta', sizeBytes: 5, source: 'Ollama' }),
  ];
  const rows = markDuplicates(models);
  const cases: [SortField, SortDir][] = [
    ['sizeBytes', 'desc'],
    ['sizeBytes', 'asc'],
    ['name', 'asc'],
    ['name', 'desc'],
    ['lastModified', 'asc'],
    ['lastModified', 'desc'],
    ['source', 'asc'],
    ['source', 'desc'],
  ];

  it.each(cases)('sorts by %s %s exactly as the plain stable sort', (field, dir) => {
    const index = new SortIndex();
    expect(index.sort(rows, field, dir, 1).map((r) => r.id)).toEqual(sortRows(rows, field, dir).map((r) => r.id));
  });

  it.each(cases)('keeps the order right for the rows left after removals (%s %s)', (field, dir) => {
    const index = new SortIndex();
    index.sort(rows, field, dir, 1);
    const left = rows.filter((r) => r.id !== 'c' && r.id !== 'd');
    expect(index.sort(left, field, dir, 1).map((r) => r.id)).toEqual(sortRows(left, field, dir).map((r) => r.id));
  });

  it.each(cases)(
    'takes marked rows straight from the kept order, for the list or a copy of it (%s %s)',
    (field, dir) => {
      const index = new SortIndex();
      const marks = Uint8Array.from(rows, (r) => (r.id === 'b' || r.id === 'c' ? 0 : 1));
      const some = rows.filter((_, i) => marks[i] === 1);
      const expected = sortRows(some, field, dir).map((r) => r.id);
      expect(index.sort(some, field, dir, 1, rows, marks).map((r) => r.id)).toEqual(expected);
      // A new list of the same rows (the duplicate finder's answer) keeps the order.
      const copy = rows.slice();
      expect(index.sort(some, field, dir, 1, copy, marks).map((r) => r.id)).toEqual(expected);
      expect(index.sort(copy, field, dir, 1, copy).map((r) => r.id)).toEqual(
        sortRows(rows, field, dir).map((r) => r.id),
      );
    },
  );

  it('works the order out again for a new scan or an unknown row', () => {
    const index = new SortIndex();
    index.sort(rows, 'sizeBytes', 'desc', 1);
    const changed = markDuplicates([model({ id: 'a', sizeBytes: 100 }), model({ id: 'z', sizeBytes: 50 })]);
    expect(index.sort(changed, 'sizeBytes', 'desc', 2).map((r) => r.id)).toEqual(['a', 'z']);
    const added = [...rows, ...markDuplicates([model({ id: 'new', sizeBytes: 6 })])];
    expect(index.sort(added, 'sizeBytes', 'desc', 1).map((r) => r.id)).toEqual(['b', 'new', 'a', 'c', 'e', 'd']);
  });
});
