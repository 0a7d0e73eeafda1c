// Derived values of the application state. Each step is memoised on the
// identity of its inputs (the state is never mutated in place), so typing in
// the search field re-filters an already sorted list and a click on a
// checkbox touches neither the filter nor the sort.

import { countByTab, filterRows, markDuplicates, sortRows, trashRow, type TabCounts } from '../lib/rows';
import { EMPTY_SUMMARY } from '../lib/sources';
import type { DisplayRow, ModelEntry, ScanResult, ScanSummary, TrashEntry } from '../lib/types';
import type { AppState } from './types';

export interface Derived {
  /** Every model of the last scan with its duplicate mark, in scan order. */
  rows: DisplayRow[];
  summary: ScanSummary;
  counts: TabCounts;
  /** Rows of the active tab that match the filter text, sorted. */
  visibleRows: DisplayRow[];
  /** Visible rows whose id is selected, in visible order. */
  selectedRows: DisplayRow[];
  selectedBytes: number;
  ollamaWarning: boolean;
  trashRows: DisplayRow[];
  /** What the table shows: the visible rows followed by the trash rows. */
  tableRows: DisplayRow[];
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

export type Selector = (state: AppState) => Derived;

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
  const counts = memo(countByTab);
  const sorted = memo(sortRows<DisplayRow>);
  const visible = memo(filterRows<DisplayRow>);
  const selected = memo((list: DisplayRow[], ids: ReadonlySet<string>) => {
    const out = ids.size === 0 ? NO_ROWS : list.filter((r) => ids.has(r.id));
    let bytes = 0;
    for (const r of out) bytes += r.reclaimableBytes;
    return { rows: out, bytes };
  });
  const warning = memo((list: DisplayRow[]) => list.some((r) => r.source === 'Ollama' && r.deleteRisk === 'Risky'));
  const allTrashRows = memo((entries: TrashEntry[]) => (Array.isArray(entries) ? entries.map(trashRow) : NO_ROWS));
  const table = memo((list: DisplayRow[], trash: DisplayRow[]) => (trash.length === 0 ? list : list.concat(trash)));

  return (s: AppState): Derived => {
    const r = rows(s.scanResult);
    const visibleRows = visible(sorted(r, s.sortField, s.sortDir), s.activeTab, s.filterText);
    const sel = selected(visibleRows, s.selectedIds);
    const trashRows = s.activeTab === 'all' ? allTrashRows(s.trashEntries) : NO_ROWS;
    return {
      rows: r,
      summary: s.scanResult?.summary ?? EMPTY_SUMMARY,
      counts: counts(r),
      visibleRows,
      selectedRows: sel.rows,
      selectedBytes: sel.bytes,
      ollamaWarning: warning(r),
      trashRows,
      tableRows: table(visibleRows, trashRows),
    };
  };
}
