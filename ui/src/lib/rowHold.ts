// While the pointer is over the table, nothing moves under it: a row that
// leaves the list (trashed, moved, pruned away) keeps its place as a
// one-line placeholder, rows that change their order keep their places, and
// rows that come in are added at the end. Once the pointer has left the
// table, or stayed still for a while, the table shows the list as it is.

import type { DisplayRow } from './types';

/** The place of a row that left the list. */
export interface GoneSlot {
  gone: true;
  /** Unlike any row id, so that the click guard sees the place change. */
  id: string;
  /** The row as it was last shown. */
  row: DisplayRow;
}

export type Slot = DisplayRow | GoneSlot;

export const GONE_PREFIX = 'gone:';

/** How long a still pointer keeps the places before the rows close up. */
export const HOLD_STILL_MS = 2000;

export function isGone(slot: Slot): slot is GoneSlot {
  return (slot as GoneSlot).gone === true;
}

/** The id of the row a slot stands for. */
function rowIdOf(slot: Slot): string {
  return isGone(slot) ? slot.row.id : slot.id;
}

/**
 * The next list to show while places are held: each shown place keeps its
 * row (as it is now), or becomes a placeholder when its row is gone, and a
 * placeholder whose row came back holds the row again. Rows that were not
 * shown go at the end, in the list's order. When that is the list itself,
 * the list is returned.
 */
export function holdRows(shown: readonly Slot[], next: readonly DisplayRow[]): readonly Slot[] {
  const byId = new Map<string, DisplayRow>();
  for (const row of next) byId.set(row.id, row);
  const placed = new Set<string>();
  const out: Slot[] = [];
  for (const slot of shown) {
    const id = rowIdOf(slot);
    const row = byId.get(id);
    if (row && !placed.has(id)) {
      placed.add(id);
      out.push(row);
    } else if (!row) {
      out.push(isGone(slot) ? slot : { gone: true, id: `${GONE_PREFIX}${id}`, row: slot });
    }
  }
  for (const row of next) if (!placed.has(row.id)) out.push(row);
  if (out.length === next.length && out.every((slot, i) => slot === next[i])) return next;
  return out;
}

/**
 * What the table draws for its rows: the list itself, or while the pointer
 * is over the table, the list held in the places it had.
 */
export class RowHold {
  private shown: readonly Slot[] | null = null;
  private source: readonly DisplayRow[] | null = null;
  private key = '';
  // The pointer is over the table.
  private inside = false;

  /** The pointer is over the table. */
  enter(): void {
    this.inside = true;
  }

  /** The pointer left the table: nothing is held from now on. */
  leave(): void {
    this.inside = false;
  }

  /**
   * The slots to draw for this list. `key` names the view (tab, filter,
   * sort): a new view is never held. `may` is false where nothing may be
   * held (a scan under way).
   */
  show(rows: readonly DisplayRow[], key: string, may: boolean): readonly Slot[] {
    if (rows === this.source && key === this.key && this.shown) return this.shown;
    const keep = may && this.inside && this.shown !== null && key === this.key;
    this.shown = keep ? holdRows(this.shown!, rows) : rows;
    this.source = rows;
    this.key = key;
    return this.shown;
  }

  /** Whether places are held that differ from the list. */
  get holding(): boolean {
    return this.shown !== null && this.shown !== this.source;
  }

  /** Lets the rows close up; true when that changes what is drawn. */
  release(): boolean {
    if (!this.holding) return false;
    this.shown = this.source;
    return true;
  }
}
