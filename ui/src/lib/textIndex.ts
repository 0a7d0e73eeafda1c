// The search field at 100,000 rows. Testing every row's text on each key
// stroke visits 100,000 objects and strings scattered over the heap; here the
// lower-case texts of all rows sit in one string, made once per scan, and a
// key stroke is a run of substring searches over it, each hit mapped back to
// its row through the rows' start offsets. It finds exactly the rows
// `filterRows` finds: a row matches when its name or its path below its
// store holds the lower-case needle, blanks included, or when its source's
// label does; with "path:", when its whole path does.

import { filterRows } from './rows';
import { labelHolds, ownText, parseQuery, type Query } from './searchText';
import { tabSources } from './sources';
import type { ModelEntry, TabKey } from './types';

// Separates one row's text from the next (and a row's name from its path).
// The search field is one line, so no needle holds it and none matches across rows.
const BREAK = '\n';

/** The lower-case texts of rows in one string, and where each row's begins. */
class Haystack {
  private readonly text: string;
  /** Offset of each row's text in `text`, and the text's length at the end. */
  private readonly starts: Int32Array;

  constructor(rows: readonly ModelEntry[], textOf: (r: ModelEntry) => string) {
    const parts = new Array<string>(rows.length);
    const starts = new Int32Array(rows.length + 1);
    let at = 0;
    for (let i = 0; i < rows.length; i++) {
      const part = textOf(rows[i]!);
      parts[i] = part;
      starts[i] = at;
      at += part.length + BREAK.length;
    }
    starts[rows.length] = at;
    this.text = parts.join(BREAK) + BREAK;
    this.starts = starts;
  }

  /** Marks in `hit` the rows whose text holds the needle; how many it marked that were not marked. */
  mark(needle: string, hit: Uint8Array): number {
    const { text, starts } = this;
    let row = 0;
    let count = 0;
    let at = text.indexOf(needle);
    while (at >= 0) {
      while (starts[row + 1]! <= at) row += 1;
      if (hit[row] === 0) count += 1;
      hit[row] = 1;
      // The next hit that can count is in the next row.
      at = text.indexOf(needle, starts[row + 1]!);
    }
    return count;
  }
}

export class TextIndex<T extends ModelEntry> {
  private readonly own: Haystack;
  // The whole paths, made the first time a "path:" query asks for them.
  private whole: Haystack | null = null;

  constructor(readonly rows: readonly T[]) {
    this.own = new Haystack(rows, ownText);
  }

  /** The rows of `tab` that answer the field's `text`, in the rows' order. */
  filter(tab: TabKey, text: string): T[] {
    return pickRows(this.rows, tab, text, () => this).rows;
  }

  /**
   * Which rows answer the query, by position, and how many do; null when the
   * needle cannot be searched here.
   */
  hits(query: Query): { hit: Uint8Array; count: number } | null {
    const { needle } = query;
    if (needle.includes(BREAK)) return null;
    const hit = new Uint8Array(this.rows.length);
    if (query.wholePath) {
      this.whole ??= new Haystack(this.rows, (r) => r.primaryPath.toLowerCase());
      return { hit, count: this.whole.mark(needle, hit) };
    }
    let count = this.own.mark(needle, hit);
    // A few sources, each asked once: their rows all answer or none does.
    const labels = new Map<string, boolean>();
    for (let i = 0; i < this.rows.length; i++) {
      if (hit[i] === 1) continue;
      const source = this.rows[i]!.source;
      let holds = labels.get(source);
      if (holds === undefined) {
        holds = labelHolds(source, needle);
        labels.set(source, holds);
      }
      if (holds) {
        hit[i] = 1;
        count += 1;
      }
    }
    return { hit, count };
  }
}

/** Rows picked out of a list, and which of the list's positions they hold. */
export interface Picked<T> {
  rows: T[];
  /** 1 for each position of the list that was picked; null when every row was. */
  mask: Uint8Array | null;
}

/**
 * The rows of `tab` that answer the field's `text` (see searchText; blank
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
  const query = parseQuery(text);
  if (sources === null && query === null) return { rows: list.slice(), mask: null };
  let hit: Uint8Array | null = null;
  if (query !== null) {
    const found = index().hits(query);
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
