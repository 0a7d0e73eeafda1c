// Which slot of the table has the keyboard. The table is one Tab stop and
// its keys move a focused row; the place is kept by id, and when the slot
// that had it leaves the list (trashed, moved, closed up), the slot now in
// its place takes it, so an action never throws the keyboard elsewhere.

import { GONE_PREFIX, type Slot } from './rowHold';

/**
 * Where the keyboard goes when the slot it was on is no longer drawn: the
 * placeholder that holds the row's place, the row back in the place of its
 * placeholder, or else the first slot after it (before it, at the end) that
 * is still there. -1 for none.
 */
export function placeOf(id: string, before: readonly Slot[], shown: readonly Slot[]): number {
  const index = new Map<string, number>();
  shown.forEach((slot, i) => index.set(slot.id, i));
  const same = index.get(id);
  if (same !== undefined) return same;
  const other = id.startsWith(GONE_PREFIX) ? id.slice(GONE_PREFIX.length) : `${GONE_PREFIX}${id}`;
  const held = index.get(other);
  if (held !== undefined) return held;
  const at = before.findIndex((slot) => slot.id === id);
  if (at >= 0) {
    for (let i = at + 1; i < before.length; i++) {
      const next = index.get(before[i]!.id);
      if (next !== undefined) return next;
    }
    for (let i = at - 1; i >= 0; i--) {
      const next = index.get(before[i]!.id);
      if (next !== undefined) return next;
    }
  }
  return shown.length > 0 ? Math.min(Math.max(at, 0), shown.length - 1) : -1;
}

export class KeyboardPlace {
  /** The slot with the keyboard; null for none chosen yet. */
  id: string | null = null;
  /** Its index in the list last seen; -1 for none. */
  index = -1;
  private shown: readonly Slot[] = [];
  private view: string | null = null;

  /** Follows the list drawn now; a new view (tab, filter, sort) starts with no place. */
  follow(shown: readonly Slot[], view: string): number {
    if (view !== this.view) {
      this.id = null;
      this.index = -1;
    } else if (this.id !== null && shown !== this.shown) {
      this.index = placeOf(this.id, this.shown, shown);
      this.id = this.index >= 0 ? shown[this.index]!.id : null;
    }
    this.shown = shown;
    this.view = view;
    return this.index;
  }

  /** The keyboard is on the slot at `index` of the list last followed. */
  set(index: number): void {
    const slot = this.shown[index];
    this.id = slot ? slot.id : null;
    this.index = slot ? index : -1;
  }
}
