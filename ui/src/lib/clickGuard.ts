// A click that lands on a row action right after the row at that place
// changed (the row above was removed, the rows closed up, the list
// scrolled) was aimed at the row that was there before: the second click of
// a double-click, or a click already on its way. Such clicks are ignored for
// a short while.

/** How long a second click counts as part of the first (two-click buttons, questions). */
export const CLICK_GUARD_MS = 400;

/** How long a row that came to the place under the pointer ignores clicks. */
export const ROW_GUARD_MS = 600;

export class ClickGuard {
  private rowKey: string | null = null;
  private changedAt = Number.NEGATIVE_INFINITY;
  // Rows that took the place of another row, and when.
  private arrivals = new Map<string, number>();

  /**
   * Notes the row now under the pointer. `moved` tells whether the pointer
   * itself moved there: a row the user points at on purpose is no surprise,
   * and aiming at another row ends this wait at once. A small move within the
   * row that slid in (a shaky double-click) does not. A row that itself came
   * to its place a moment ago stays guarded either way (see `arrived`).
   */
  observe(key: string | null, now: number, moved: boolean): void {
    if (key === this.rowKey) return;
    this.rowKey = key;
    this.changedAt = moved ? Number.NEGATIVE_INFINITY : now;
  }

  /** Forgets the pointer (it left the table). */
  leave(): void {
    this.rowKey = null;
  }

  /**
   * Notes rows that now stand where another row stood a moment ago (the list
   * changed, not the pointer): the user may have aimed at that place while
   * the other row was there, so a pointer moved onto them does not end the wait.
   */
  arrived(keys: Iterable<string>, now: number): void {
    for (const [key, at] of this.arrivals) if (now - at >= ROW_GUARD_MS) this.arrivals.delete(key);
    for (const key of keys) this.arrivals.set(key, now);
  }

  /** Whether a click at this moment may act, on the given row if known. */
  allows(now: number, key: string | null = null): boolean {
    if (now - this.changedAt < ROW_GUARD_MS) return false;
    const at = key === null ? undefined : this.arrivals.get(key);
    return at === undefined || now - at >= ROW_GUARD_MS;
  }
}
