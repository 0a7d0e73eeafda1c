// A click that lands on a row action right after the row under the pointer
// changed (the row above was removed, the list scrolled) was aimed at the
// row that was there before: the second click of a double-click, or a click
// already on its way. Such clicks are ignored for a short while.

export const CLICK_GUARD_MS = 400;

export class ClickGuard {
  private rowKey: string | null = null;
  private changedAt = Number.NEGATIVE_INFINITY;

  /**
   * Notes the row now under the pointer. `moved` tells whether the pointer
   * itself moved there: a row the user points at on purpose is no surprise,
   * and aiming at another row ends the wait at once. A small move within the
   * row that slid in (a shaky double-click) does not.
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

  /** Whether a click at this moment may act. */
  allows(now: number): boolean {
    return now - this.changedAt >= CLICK_GUARD_MS;
  }
}
