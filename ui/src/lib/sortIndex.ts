// Sorting a large scan fast. Comparing names the way the user's language
// orders them is slow (a collator call per comparison), so each field's order
// is worked out once per scan and kept: the rows that are left after trash or
// move keep their relative order, so later sorts, either direction, only pick
// the remaining rows out of the kept order, which takes linear time. Rows are
// known by identity, which the selectors keep for every row that did not
// change.

import { compareBy, sortsLast } from './rows';
import type { ModelEntry, SortDir, SortField } from './types';

interface FieldOrder {
  /** The scan this order belongs to. */
  scan: unknown;
  /** Position of each row in the ascending order (rows are kept by identity). */
  rank: Map<ModelEntry, number>;
  /** For each position, the first position of its run of equal keys. */
  runStart: Int32Array;
  size: number;
  /** The rows the order was worked out from. */
  from: readonly ModelEntry[];
  /** For each position in the ascending order, where its row is in `from`. */
  at: Int32Array;
  /** Where the rows with an unknown key start; they stay last in both directions. */
  tail: number;
}

// Visits the positions of a descending order: runs of equal keys in reverse
// order, each run in scan order, then the rows whose key is unknown.
function descending(order: FieldOrder, visit: (i: number) => void): void {
  const runStart = order.runStart;
  let end = order.tail;
  while (end > 0) {
    const start = runStart[end - 1]!;
    for (let i = start; i < end; i++) visit(i);
    end = start;
  }
  for (let i = order.tail; i < order.size; i++) visit(i);
}

function buildOrder(rows: readonly ModelEntry[], field: SortField, scan: unknown): FieldOrder {
  const cmp = compareBy(field);
  // Array.prototype.sort is stable: equal rows keep the scan's order.
  const at = Int32Array.from(Array.from(rows, (_, i) => i).sort((a, b) => cmp(rows[a]!, rows[b]!)));
  const rank = new Map<ModelEntry, number>();
  const runStart = new Int32Array(at.length);
  for (let i = 0; i < at.length; i++) {
    const row = rows[at[i]!]!;
    rank.set(row, i);
    runStart[i] = i > 0 && cmp(rows[at[i - 1]!]!, row) === 0 ? runStart[i - 1]! : i;
  }
  // Unknown keys sort last, so they are one run at the end.
  let tail = at.length;
  while (tail > 0 && sortsLast(field, rows[at[tail - 1]!]!)) tail--;
  return { scan, rank, runStart, size: at.length, from: rows, at, tail };
}

// Whether two lists hold the same rows in the same places.
function sameRows(a: readonly ModelEntry[], b: readonly ModelEntry[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// Puts each row at its place in the kept order; null when a row is not in it.
function place<T extends ModelEntry>(rows: readonly T[], order: FieldOrder): (T | undefined)[] | null {
  const placed: (T | undefined)[] = new Array(order.size);
  for (let i = 0; i < rows.length; i++) {
    const row = rows[i]!;
    const at = order.rank.get(row);
    if (at === undefined) return null;
    placed[at] = row;
  }
  return placed;
}

// The marked rows of `all` (every one without marks) in the kept order.
function pick<T extends ModelEntry>(
  all: readonly T[],
  order: FieldOrder,
  dir: SortDir,
  marks: Uint8Array | null,
  count: number,
): T[] {
  const out: T[] = new Array(count);
  const at = order.at;
  let n = 0;
  const take = (i: number) => {
    const p = at[i]!;
    if (marks === null || marks[p] === 1) out[n++] = all[p]!;
  };
  if (dir === 'asc') {
    for (let i = 0; i < order.size; i++) take(i);
    return out;
  }
  descending(order, take);
  return out;
}

export class SortIndex {
  private orders = new Map<SortField, FieldOrder>();

  /**
   * A stable sort of a copy: equal rows keep the scan's order in both
   * directions. `scan` names the scan the rows come from (any value that
   * changes when a new scan arrives). `all`, when the rows are some of the
   * scan's (a tab, a filter), is every row of it: an order worked out for
   * them serves every later subset. `picked`, when given, marks the
   * positions in `all` of the rows: the rows are then taken straight from
   * the kept order, without looking each one up.
   */
  sort<T extends ModelEntry>(
    rows: readonly T[],
    field: SortField,
    dir: SortDir,
    scan: unknown,
    all: readonly T[] = rows,
    picked: Uint8Array | null = null,
  ): T[] {
    let order = this.orders.get(field);
    if (order && order.scan === scan && (rows === all || picked !== null) && sameRows(order.from, all)) {
      order.from = all;
      return pick(all, order, dir, rows === all ? null : picked, rows.length);
    }
    let placed = order && order.scan === scan ? place(rows, order) : null;
    if (!order || !placed) {
      order = buildOrder(all, field, scan);
      placed = place(rows, order);
      // Rows that are not among `all` get an order of their own.
      if (!placed) placed = place(rows, (order = buildOrder(rows, field, scan)))!;
      this.orders.set(field, order);
    }
    const out: T[] = new Array(rows.length);
    let n = 0;
    if (dir === 'asc') {
      for (let i = 0; i < order.size; i++) {
        const row = placed[i];
        if (row !== undefined) out[n++] = row;
      }
      return out;
    }
    const kept = placed;
    descending(order, (i) => {
      const row = kept[i];
      if (row !== undefined) out[n++] = row;
    });
    return out;
  }

  /** Works out a field's order ahead of its first use. */
  warm(rows: readonly ModelEntry[], field: SortField, scan: unknown): void {
    const order = this.orders.get(field);
    if (order && order.scan === scan && place(rows, order)) return;
    this.orders.set(field, buildOrder(rows, field, scan));
  }

  /** Forgets every kept order. */
  clear(): void {
    this.orders.clear();
  }
}
