// Derived values of the application state. Each step is memoised on the
// identity of its inputs (the state is never mutated in place), so typing in
// the search field re-filters an already sorted list and a click on a
// checkbox touches neither the filter nor the sort.

import { duplicateHolders, copyFiles, type DuplicateGroup } from '../lib/duplicates';
import { freedBy, freedByEntries, type Freed } from '../lib/figures';
import { unusedRows } from '../lib/lastUsed';
import { ollamaBlocks, type OllamaBlocks } from '../lib/ollama';
import { problemList, type Problem } from '../lib/problems';
import { countByTab, filterRows, markDuplicates, sortRows, trashRow, type TabCounts } from '../lib/rows';
import { EveryRow } from '../lib/selection';
import { SortIndex } from '../lib/sortIndex';
import { pickRows, TextIndex, type Picked } from '../lib/textIndex';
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
  /** Whether selectedBytes is an on-disk figure (every selected row gave one). */
  selectedOnDisk: boolean;
  /** Whether a visible row (by id) is selected: answers for the rows in view only. */
  isSelected: (id: string) => boolean;
  /** Every visible row is selected (and there is at least one). */
  allSelected: boolean;
  /** Why Ollama models cannot be deleted safely now, or null when nothing stands in the way. */
  ollamaWarning: OllamaBlocks | null;
  /** Trash entries as rows: all of them in the All tab; filtered and sorted in the Trash view. */
  trashRows: DisplayRow[];
  /** Trash rows selected in the Trash view, in their shown order. */
  selectedTrashRows: DisplayRow[];
  selectedTrashBytes: number;
  selectedTrashOnDisk: boolean;
  /** What emptying Corvane's trash frees: on disk when every entry tells it. */
  trashFreed: Freed;
  /** trashFreed's bytes. */
  trashDiskBytes: number;
  /** What the table shows. */
  tableRows: DisplayRow[];
  /** With the "Not used for" filter on, what the rows it shows free (the footer's figure); null when off. */
  unusedBytes: number | null;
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
  return withBytes(out);
}

/** Every row of the view the selection was made in, but the ones unticked since. */
function pickAllBut(list: DisplayRow[], except: ReadonlySet<string>) {
  return withBytes(except.size === 0 ? list : list.filter((r) => !except.has(r.id)));
}

function withBytes(out: DisplayRow[]) {
  const { bytes, onDisk } = freedBy(out);
  return { rows: out, bytes, onDisk };
}

export function createSelectors(): Selector {
  // Rows keep their identity across scan-result edits (removing a model
  // keeps the other model objects), so the table only redraws what changed.
  let rowCache = new WeakMap<ModelEntry, DisplayRow>();
  const rows = memo((result: ScanResult | null, groups: readonly DuplicateGroup[]): DisplayRow[] => {
    if (!result || !Array.isArray(result.models)) return NO_ROWS;
    const next = new WeakMap<ModelEntry, DisplayRow>();
    // A record holding a copy of an identical file elsewhere is a duplicate too.
    const found = Array.isArray(groups) ? groups : [];
    const holders = duplicateHolders(found);
    const holds = (m: ModelEntry) =>
      holders.ids.has(m.id) || holders.paths.has(m.primaryPath) || m.allPaths.some((p) => holders.paths.has(p));
    // After a link run the copies are one file: the same content no longer makes them duplicates.
    const files = copyFiles(found);
    const fileOf = (m: ModelEntry) =>
      files.byPath.size === 0
        ? undefined
        : (files.byPath.get(m.primaryPath) ??
          m.allPaths.map((p) => files.byPath.get(p)).find(Boolean) ??
          files.byId.get(m.id));
    const out = markDuplicates(result.models, fileOf).map((marked, i) => {
      const model = result.models[i]!;
      const row =
        !marked.isDuplicate && holders.paths.size > 0 && holds(model) ? { ...marked, isDuplicate: true } : marked;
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
  // The tab and the filter pick rows in scan order, then the kept order of
  // the sort field puts them in place: a key stroke never re-sorts, and a
  // sort never re-filters.
  // The duplicate finder's answer makes a new row list of the same rows; the
  // search index made from the old one still serves it.
  let textIndex: TextIndex<DisplayRow> | null = null;
  const texts = (list: DisplayRow[]): TextIndex<DisplayRow> => {
    const kept = textIndex;
    if (kept && kept.rows.length === list.length && kept.rows.every((row, i) => row === list[i])) return kept;
    textIndex = new TextIndex(list);
    return textIndex;
  };
  const visible = memo((list: DisplayRow[], tab: TabKey, text: string) => pickRows(list, tab, text, () => texts(list)));
  const sorted = memo((picked: Picked<DisplayRow>, field: SortField, dir: SortDir, scan: number, all: DisplayRow[]) =>
    index.sort(picked.mask === null ? all : picked.rows, field, dir, scan, all, picked.mask),
  );
  const selected = memo((list: DisplayRow[], ids: ReadonlySet<string>, every: EveryRow | null) =>
    every ? pickAllBut(list, every.except) : pick(list, ids, (r) => r.id),
  );
  const selectedTest = memo((ids: ReadonlySet<string>, every: EveryRow | null) => {
    if (!every) return (id: string) => ids.has(id);
    const except = every.except;
    return (id: string) => !except.has(id);
  });
  const warning = memo(ollamaBlocks);
  const allTrashRows = memo((entries: TrashEntry[]) => (Array.isArray(entries) ? entries.map(trashRow) : NO_ROWS));
  const trashView = memo((list: DisplayRow[], text: string, field: SortField, dir: SortDir) =>
    sortRows(filterRows(list, 'all', text), field, dir),
  );
  const trashFiltered = memo((list: DisplayRow[], text: string) => filterRows(list, 'all', text));
  const trashSelected = memo((list: DisplayRow[], ids: ReadonlySet<string>) =>
    pick(list, ids, (r) => r.trashEntryId ?? ''),
  );
  const trashFreed = memo((entries: TrashEntry[]) => freedByEntries(Array.isArray(entries) ? entries : []));
  const table = memo((list: DisplayRow[], trash: DisplayRow[]) => (trash.length === 0 ? list : list.concat(trash)));
  const problems = memo((result: ScanResult | null) => problemList(result?.errors));
  const unused = memo((list: DisplayRow[], before: number | null) =>
    before === null ? list : unusedRows(list, before),
  );
  const unusedFreed = memo((list: DisplayRow[]) => freedBy(list).bytes);

  const select = (s: AppState): Derived => {
    const r = rows(s.scanResult, s.duplicates);
    const inTrashView = s.activeTab === 'trash';
    const sourceTab: TabKey = s.activeTab === 'trash' || s.activeTab === 'moved' ? 'all' : s.activeTab;
    // The "Not used for" filter narrows what the tab and the text pick.
    const visibleRows = inTrashView
      ? NO_ROWS
      : unused(sorted(visible(r, sourceTab, s.filterText), s.sortField, s.sortDir, s.scanSeq, r), s.unusedBefore);
    // Select-all in this very view: every visible row, with no set of ids to build or test.
    const every =
      !inTrashView &&
      s.selectedIds instanceof EveryRow &&
      s.selectedIds.shows({ rows: r, tab: sourceTab, text: s.filterText })
        ? s.selectedIds
        : null;
    const sel = selected(visibleRows, s.selectedIds, every);
    const everyTrashRow = allTrashRows(s.trashEntries);
    let trashRows = NO_ROWS;
    // The rows in the trash listed under All answer the filter like the rest.
    // Their last read is not known, so the "Not used for" filter leaves them out.
    if (s.activeTab === 'all' && s.unusedBefore === null)
      trashRows = s.filterText ? trashFiltered(everyTrashRow, s.filterText) : everyTrashRow;
    else if (inTrashView) trashRows = trashView(everyTrashRow, s.filterText, s.sortField, s.sortDir);
    const trashSel = inTrashView
      ? trashSelected(trashRows, s.trashSelectedIds)
      : { rows: NO_ROWS, bytes: 0, onDisk: true };
    const emptying = trashFreed(s.trashEntries);
    return {
      rows: r,
      summary: s.scanResult?.summary ?? EMPTY_SUMMARY,
      counts: counts(r),
      trashCount: everyTrashRow.length,
      visibleRows,
      selectedRows: sel.rows,
      selectedBytes: sel.bytes,
      selectedOnDisk: sel.onDisk,
      isSelected: selectedTest(s.selectedIds, every),
      allSelected: visibleRows.length > 0 && sel.rows.length === visibleRows.length,
      ollamaWarning: warning(r),
      trashRows,
      selectedTrashRows: trashSel.rows,
      selectedTrashBytes: trashSel.bytes,
      selectedTrashOnDisk: trashSel.onDisk,
      trashFreed: emptying,
      trashDiskBytes: emptying.bytes,
      tableRows: inTrashView ? trashRows : table(visibleRows, trashRows),
      problems: problems(s.scanResult),
      unusedBytes: s.unusedBefore === null || inTrashView ? null : unusedFreed(visibleRows),
    };
  };
  select.warm = (s: AppState): void => {
    const r = rows(s.scanResult, s.duplicates);
    for (const field of ['name', 'sizeBytes', 'lastModified', 'lastUsed', 'source'] as const)
      index.warm(r, field, s.scanSeq);
    // The lower-cased names and paths the filter searches.
    texts(r);
  };
  return select;
}
