// Which rows of a long list of equal-height rows need to exist in the page:
// those in sight plus a few on either side, so that scrolling never shows a
// gap before the next frame draws them.

export interface RowWindow {
  /** First row drawn. */
  start: number;
  /** One past the last row drawn. */
  end: number;
}

export function rowWindow(
  scrollTop: number,
  viewportHeight: number,
  rowHeight: number,
  count: number,
  overscan: number,
): RowWindow {
  if (count <= 0 || rowHeight <= 0) return { start: 0, end: 0 };
  const top = Math.max(0, scrollTop);
  const first = Math.floor(top / rowHeight);
  const last = Math.ceil((top + Math.max(0, viewportHeight)) / rowHeight);
  const start = Math.min(count, Math.max(0, first - overscan));
  const end = Math.min(count, Math.max(start, last + overscan));
  return { start, end };
}

/**
 * Where to scroll after the list changed so that the rows in sight stay
 * where they were: the first row at the top of the view (or, when it is gone,
 * the next one below it that is still there) keeps its distance from the top.
 * Rows removed above the view then no longer pull the rows under the pointer
 * upwards. Unchanged when no row of the old view is left.
 */
export function anchoredScrollTop(
  scrollTop: number,
  rowHeight: number,
  previousIds: readonly string[],
  indexOf: (id: string) => number,
  lookahead = 50,
): number {
  if (rowHeight <= 0 || scrollTop <= 0) return Math.max(0, scrollTop);
  const first = Math.floor(scrollTop / rowHeight);
  const offset = scrollTop - first * rowHeight;
  for (let i = first; i < previousIds.length && i < first + lookahead; i++) {
    const next = indexOf(previousIds[i]!);
    if (next >= 0) return Math.max(0, (next - (i - first)) * rowHeight + offset);
  }
  return scrollTop;
}
