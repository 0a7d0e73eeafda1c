// The search field at 100,000 rows. Testing every row's name and path on each
// key stroke visits 100,000 objects and strings scattered over the heap; here
// the lower-case names and paths of all rows sit in one string, made once per
// scan, and a key stroke is a run of substring searches over it, each hit
// mapped back to its row through the rows' start offsets. It finds exactly
// the rows `filterRows` finds: a row matches when its lower-case name or path
// holds the lower-case needle, blanks included.

import { filterRows } from './rows';
import { tabSources } from './sources';
import type { ModelEntry, TabKey } from './types';

// Separates a row's name from its path and one row from the next. The search
// field is one line, so no needle holds it and none matches across rows.
const BREAK = '\n';

export class TextIndex<T extends ModelEntry> {
  private readonly text: string;
  /** Offset of each row's text in `text`, and the text's length at the end. */
  private readonly starts: Int32Array;

  constructor(readonly rows: readonly T[]) {
    const parts = new Array<string>(rows.length);
    const starts = new Int32Array(rows.length + 1);
    let at = 0;
    for (let i = 0; i < rows.length; i++) {
      const r = rows[i]!;
      const part = `${r.name.toLowerCase()}${BREAK}${r.primaryPath.toLowerCase()}`;
      parts[i] = part;
      starts[i] = at;
      at += part.length + BREAK.length;
    }
    starts[rows.length] = at;
    this.text = parts.join(BREAK) + BREAK;
    this.starts = starts;
  }

  /** Which rows hold the lower-case needle, by position, and how many do. */
  private matching(needle: string): { hit: Uint8Array; count: number } {
    const hit = new Uint8Array(this.rows.length);
    const { text, starts } = this;
    let row = 0;
    let count = 0;
    let at = text.indexOf(needle);
    while (at >= 0) {
      while (starts[row + 1]! <= at) row += 1;
      hit[row] = 1;
      count += 1;
      // The next hit that can count is in the next row.
      at = text.indexOf(needle, starts[row + 1]!);
    }
    return { hit, count };
  }

  /** The rows of `tab` whose name or path holds `text`, ignoring case, in the rows' order. */
  filter(tab: TabKey, text: string): T[] {
    return pickRows(this.rows, tab, text, () => this).rows;
  }

  /**
   * Which rows hold the lower-case `needle`, by position, and how many do;
   * null when the needle cannot be searched here.
   */
  hits(needle: string): { hit: Uint8Array; count: number } | null {
    return needle.includes(BREAK) ? null : this.matching(needle);
  }
}

/** Rows picked out of a list, and which of the list's positions they hold. */
export interface Picked<T> {
  rows: T[];
  /** 1 for each position of the list that was picked; null when every row was. */
  mask: Uint8Array | null;
}

/**
 * The rows of `tab` whose name or path holds `text` (ignoring case; blank
 * text picks every row of the tab), in the list's order. `index` gives the
 * search index over the same rows, made only when there is text to search.
 */
export function pickRows<T extends ModelEntry>(
  list: readonly T[],
  tab: TabKey,
  text: string,
  index: () => TextIndex<T>,
): Picked<T> {
  const sources = tabSources(tab);
  const active = text.trim() !== '';
  if (sources === null && !active) return { rows: list.slice(), mask: null };
  let hit: Uint8Array | null = null;
  if (active) {
    const found = index().hits(text.toLowerCase());
    if (found === null) {
      // Text the index cannot search (a line break) is searched row by row.
      const rows = filterRows(list, tab, text);
      const picked = new Set<T>(rows);
      return { rows, mask: Uint8Array.from(list, (r) => (picked.has(r) ? 1 : 0)) };
    }
    // A first letter often matches every row: nothing to pick then.
    if (found.count === list.length && sources === null) return { rows: list.slice(), mask: null };
    hit = found.hit;
  }
  const mask = hit ?? new Uint8Array(list.length);
  const rows: T[] = [];
  for (let i = 0; i < list.length; i++) {
    if (hit !== null && hit[i] === 0) continue;
    const r = list[i]!;
    if (sources !== null && !sources.includes(r.source)) {
      mask[i] = 0;
      continue;
    }
    mask[i] = 1;
    rows.push(r);
  }
  return { rows, mask };
}
