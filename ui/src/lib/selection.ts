// "Every row in view", as the header checkbox selects it.
//
// Listing 100,000 ids and making a set of them for one click, then testing
// every row against that set, is what made select-all slow at that size. An
// `EveryRow` selection instead remembers which view it was made in (the scan's
// rows, the tab and the filter text, never the order, so sorting keeps it).
// While that view is shown, every row in it is selected except the ones
// unticked since, which takes no work per row. Once the view changes (rows
// trashed or moved away, a new scan), it falls back to the ids the view held
// when the user clicked; their set is made once, on first use, and shared by
// the selections derived from it.

export interface ViewKey {
  rows: unknown;
  tab: string;
  text: string;
}

interface Members {
  rows: readonly { id: string }[];
  set: Set<string> | null;
}

const NONE: ReadonlySet<string> = new Set();

export class EveryRow implements ReadonlySet<string> {
  private constructor(
    private readonly members: Members,
    readonly view: ViewKey,
    /** Rows of the view unticked since the click. */
    readonly except: ReadonlySet<string>,
  ) {}

  /** Every row of `rows`, the rows the view shows. */
  static of(rows: readonly { id: string }[], view: ViewKey): EveryRow {
    return new EveryRow({ rows, set: null }, view, NONE);
  }

  /** Whether this selection was made in the view now shown. */
  shows(view: ViewKey): boolean {
    return this.view.rows === view.rows && this.view.tab === view.tab && this.view.text === view.text;
  }

  /** The same selection with `id` ticked or unticked. */
  toggled(id: string): EveryRow {
    const except = new Set(this.except);
    if (!except.delete(id)) except.add(id);
    return new EveryRow(this.members, this.view, except);
  }

  /** The same selection without `ids`. */
  without(ids: Iterable<string>): EveryRow {
    const except = new Set(this.except);
    for (const id of ids) except.add(id);
    return new EveryRow(this.members, this.view, except);
  }

  private all(): Set<string> {
    if (this.members.set === null) {
      const set = new Set<string>();
      for (const row of this.members.rows) set.add(row.id);
      this.members.set = set;
    }
    return this.members.set;
  }

  has(id: string): boolean {
    return !this.except.has(id) && this.all().has(id);
  }

  get size(): number {
    let n = this.members.rows.length;
    for (const id of this.except) if (this.all().has(id)) n -= 1;
    return n;
  }

  // Listing the ids is rare (the page asks about single rows), so it goes
  // through a set of its own.
  private remaining(): Set<string> {
    const out = new Set<string>();
    for (const row of this.members.rows) if (!this.except.has(row.id)) out.add(row.id);
    return out;
  }

  values(): SetIterator<string> {
    return this.remaining().values();
  }

  keys(): SetIterator<string> {
    return this.remaining().keys();
  }

  entries(): SetIterator<[string, string]> {
    return this.remaining().entries();
  }

  forEach(fn: (value: string, key: string, set: ReadonlySet<string>) => void, thisArg?: unknown): void {
    for (const id of this.remaining()) fn.call(thisArg, id, id, this);
  }

  [Symbol.iterator](): SetIterator<string> {
    return this.remaining().values();
  }
}
