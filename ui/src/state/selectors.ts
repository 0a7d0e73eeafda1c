// Derived values of the application state. Each step is memoised on the
// identity of its inputs (the state is never mutated in place), so typing in
// the search field re-filters an already sorted list and a click on a
// checkbox touches neither the filter nor the sort.

import { freedOnDisk } from '../lib/figures';
import { diskBytesOf } from '../lib/format';
import { problemList, type Problem } from '../lib/problems';
import { countByTab, filterRows, markDuplicates, matchesText, sortRows, trashRow, type TabCounts } from '../lib/rows';
import { SortIndex } from '../lib/sortIndex';
import { EMPTY_SUMMARY } from '../lib/sources';
import type {
  DisplayRow,
  ModelEntry,
  ScanResult,
  ScanSummary,
  SortDir,
  SortField,
  TabKey,
  TrashEntry,
} from '../lib/types';
import type { AppState } from './types';

export interface Derived {
  /** Every model of the last scan with its duplicate mark, in scan order. */
  rows: DisplayRow[];
  summary: ScanSummary;
  counts: TabCounts;
  /** Number of Corvane's trash entries (the Trash tab's count). */
  trashCount: number;
  /** Rows of the active source tab that match the filter text, sorted; none in the Trash view. */
  visibleRows: DisplayRow[];
  /** Visible rows whose id is selected, in visible order. */
  selectedRows: DisplayRow[];
  selectedBytes: number;
  ollamaWarning: boolean;
  /** Trash entries as rows: all of them in the All tab; filtered and sorted in the Trash view. */
  trashRows: DisplayRow[];
  /** Trash rows selected in the Trash view, in their shown order. */
  selectedTrashRows: DisplayRow[];
  selectedTrashBytes: number;
  /** What every trash entry takes on disk. */
  trashDiskBytes: number;
  /** What the table shows. */
  tableRows: DisplayRow[];
  problems: Problem[];
}

function memo<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  let lastArgs: A | null = null;
  let last!: R;
  return (...args: A): R => {
    if (lastArgs && args.every((a, i) => a === lastArgs![i])) return last;
    lastArgs = args;
    last = fn(...args);
    return last;
  };
}

const NO_ROWS: DisplayRow[] = [];

export interface Selector {
  (state: AppState): Derived;
  /** Works out the orders of the other sort fields ahead of the first click on their headers. */
  warm: (state: AppState) => void;
}

/** The selected rows and what acting on them frees on disk (their bytes where a row has no on-disk figure). */
function pick(list: DisplayRow[], ids: ReadonlySet<string>, idOf: (r: DisplayRow) => string) {
  const out = ids.size === 0 ? NO_ROWS : list.filter((r) => ids.has(idOf(r)));
  let bytes = 0;
  for (const r of out) bytes += freedOnDisk(r);
  return { rows: out, bytes };
}

export function createSelectors(): Selector {
  // Rows keep their identity across scan-result edits (removing a model
  // keeps the other model objects), so the table only redraws what changed.
  let rowCache = new WeakMap<ModelEntry, DisplayRow>();
  const rows = memo((result: ScanResult | null): DisplayRow[] => {
    if (!result || !Array.isArray(result.models)) return NO_ROWS;
    const next = new WeakMap<ModelEntry, DisplayRow>();
    const out = markDuplicates(result.models).map((row, i) => {
      const model = result.models[i]!;
      const prev = rowCache.get(model);
      const keep = prev && prev.isDuplicate === row.isDuplicate ? prev : row;
      next.set(model, keep);
      return keep;
    });
    rowCache = next;
    return out;
  });
  const index = new SortIndex();
  const counts = memo(countByTab);
  const sorted = memo((list: DisplayRow[], field: SortField, dir: SortDir, scan: number) =>
    index.sort(list, field, dir, scan),
  );
  const visible = memo(filterRows<DisplayRow>);
  const selected = memo((list: DisplayRow[], ids: ReadonlySet<string>) => pick(list, ids, (r) => r.id));
  const warning = memo((list: DisplayRow[]) => list.some((r) => r.source === 'Ollama' && r.deleteRisk === 'Risky'));
  const allTrashRows = memo((entries: TrashEntry[]) => (Array.isArray(entries) ? entries.map(trashRow) : NO_ROWS));
  const trashView = memo((list: DisplayRow[], text: string, field: SortField, dir: SortDir) =>
    sortRows(filterRows(list, 'all', text), field, dir),
  );
  const trashSelected = memo((list: DisplayRow[], ids: ReadonlySet<string>) =>
    pick(list, ids, (r) => r.trashEntryId ?? ''),
  );
  const trashDisk = memo((entries: TrashEntry[]) =>
    Array.isArray(entries) ? entries.reduce((sum, e) => sum + diskBytesOf(e), 0) : 0,
  );
  const table = memo((list: DisplayRow[], trash: DisplayRow[]) => (trash.length === 0 ? list : list.concat(trash)));
  const problems = memo((result: ScanResult | null) => problemList(result?.errors));

  const select = (s: AppState): Derived => {
    const r = rows(s.scanResult);
    const inTrashView = s.activeTab === 'trash';
    const sourceTab: TabKey = s.activeTab === 'trash' || s.activeTab === 'moved' ? 'all' : s.activeTab;
    const visibleRows = inTrashView
      ? NO_ROWS
      : visible(sorted(r, s.sortField, s.sortDir, s.scanSeq), sourceTab, s.filterText);
    const sel = selected(visibleRows, s.selectedIds);
    const everyTrashRow = allTrashRows(s.trashEntries);
    let trashRows = NO_ROWS;
    if (s.activeTab === 'all') trashRows = everyTrashRow;
    else if (inTrashView) trashRows = trashView(everyTrashRow, s.filterText, s.sortField, s.sortDir);
    const trashSel = inTrashView ? trashSelected(trashRows, s.trashSelectedIds) : { rows: NO_ROWS, bytes: 0 };
    return {
      rows: r,
      summary: s.scanResult?.summary ?? EMPTY_SUMMARY,
      counts: counts(r),
      trashCount: everyTrashRow.length,
      visibleRows,
      selectedRows: sel.rows,
      selectedBytes: sel.bytes,
      ollamaWarning: warning(r),
      trashRows,
      selectedTrashRows: trashSel.rows,
      selectedTrashBytes: trashSel.bytes,
      trashDiskBytes: trashDisk(s.trashEntries),
      tableRows: inTrashView ? trashRows : table(visibleRows, trashRows),
      problems: problems(s.scanResult),
    };
  };
  select.warm = (s: AppState): void => {
    const r = rows(s.scanResult);
    for (const field of ['name', 'sizeBytes', 'lastModified', 'source'] as const) index.warm(r, field, s.scanSeq);
    // The lower-cased names and paths the filter compares with.
    for (const row of r) matchesText(row, '');
  };
  return select;
}
