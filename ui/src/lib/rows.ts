import { DUPLICATE_MIN_BYTES } from './settings';
import { totalDiskBytes } from './figures';
import { shortenHome } from './format';
import { lastUsedKey } from './lastUsed';
import { labelHolds, ownText, parseQuery, type Query } from './searchText';
import { emptySummary, storeList, summaryKeyOf, TABS, tabSources } from './sources';
import type { DisplayRow, ModelEntry, ScanResult, ScanSummary, SortDir, SortField, TabKey, TrashEntry } from './types';

/**
 * The content key of a model for the duplicate check: the fingerprint the
 * core computed when it has one, else the size (the core only fingerprints
 * files whose size matches another one's, so equal sizes stand in for it).
 */
export function duplicateKey(m: ModelEntry): string {
  return m.partialHash ?? `size:${m.sizeBytes}`;
}

/** A display row for a model; every field written out so all rows share one shape. */
export function toDisplayRow(m: ModelEntry, isDuplicate: boolean): DisplayRow {
  return {
    id: m.id,
    name: m.name,
    source: m.source,
    sizeBytes: m.sizeBytes,
    reclaimableBytes: m.reclaimableBytes,
    primaryPath: m.primaryPath,
    allPaths: m.allPaths,
    lastModified: m.lastModified,
    deleteRisk: m.deleteRisk,
    quantization: m.quantization,
    description: m.description,
    isLarge: m.isLarge,
    partialHash: m.partialHash,
    diskBytes: m.diskBytes,
    usedBy: m.usedBy,
    lastUsed: m.lastUsed,
    isDuplicate,
    inTrash: false,
  };
}

/**
 * Adds the duplicate mark to every model; small files never count. `fileOf`
 * tells, where it is known, which file on disk a model's data is: models of
 * the same content that are one file (linked copies) are no duplicates of
 * each other.
 */
export function markDuplicates(
  models: readonly ModelEntry[],
  fileOf: (m: ModelEntry) => string | undefined = () => undefined,
): DisplayRow[] {
  const keys = models.map((m) => (m.sizeBytes >= DUPLICATE_MIN_BYTES ? duplicateKey(m) : null));
  // The distinct files of each key; a model whose file is not known is one of its own.
  const files = new Map<string, Set<string>>();
  keys.forEach((k, i) => {
    if (k === null) return;
    let set = files.get(k);
    if (!set) files.set(k, (set = new Set()));
    set.add(fileOf(models[i]!) ?? `model:${i}`);
  });
  return models.map((m, i) => {
    const k = keys[i];
    return toDisplayRow(m, k != null && (files.get(k)?.size ?? 0) > 1);
  });
}

export type TabCounts = Record<TabKey, number>;

export function countByTab(rows: readonly ModelEntry[]): TabCounts {
  const bySource = new Map<string, number>();
  for (const r of rows) bySource.set(r.source, (bySource.get(r.source) ?? 0) + 1);
  const counts = {} as TabCounts;
  for (const t of TABS) {
    const sources = tabSources(t.key);
    counts[t.key] = sources === null ? rows.length : sources.reduce((n, src) => n + (bySource.get(src) ?? 0), 0);
  }
  return counts;
}

// The lower-case text the search field looks at in each row, made once per
// row and kept on the row itself (a hidden property, quicker to reach than
// any map): typing in the search field then costs one substring search per
// row and key stroke.
const LOWERED = Symbol('lowered');

function lowerText(r: ModelEntry): string {
  const kept = (r as { [LOWERED]?: string })[LOWERED];
  if (kept !== undefined) return kept;
  const text = ownText(r);
  Object.defineProperty(r, LOWERED, { value: text });
  return text;
}

/** Whether a row answers a query: by its name, its source's label or its path below its store; by its whole path for "path:". */
export function matchesQuery(r: ModelEntry, query: Query): boolean {
  if (query.wholePath) return r.primaryPath.toLowerCase().includes(query.needle);
  return lowerText(r).includes(query.needle) || labelHolds(r.source, query.needle);
}

export function filterRows<T extends ModelEntry>(rows: readonly T[], tab: TabKey, text: string): T[] {
  const sources = tabSources(tab);
  let out =
    sources === null
      ? rows.slice()
      : sources.length === 1
        ? rows.filter((r) => r.source === sources[0])
        : rows.filter((r) => sources.includes(r.source));
  const query = parseQuery(text);
  if (query !== null) out = out.filter((r) => matchesQuery(r, query));
  return out;
}

const collator = new Intl.Collator();

export function compareBy(field: SortField): (a: ModelEntry, b: ModelEntry) => number {
  switch (field) {
    case 'sizeBytes':
      return (a, b) => a.sizeBytes - b.sizeBytes;
    case 'lastModified':
      return (a, b) => (a.lastModified || 0) - (b.lastModified || 0);
    case 'name':
      return (a, b) => collator.compare(a.name, b.name);
    case 'source':
      return (a, b) => collator.compare(a.source, b.source);
    case 'lastUsed':
      // Oldest read first; an unknown one after every known one.
      return (a, b) => {
        const x = lastUsedKey(a);
        const y = lastUsedKey(b);
        if (x === null || y === null) return x === y ? 0 : x === null ? 1 : -1;
        return x - y;
      };
  }
}

/** Whether a row's key in this field is unknown, which sorts last in both directions. */
export function sortsLast(field: SortField, row: ModelEntry): boolean {
  return field === 'lastUsed' && lastUsedKey(row) === null;
}

/** A stable sort of a copy; equal rows keep the scan's order in both directions, and unknown keys stay last. */
export function sortRows<T extends ModelEntry>(rows: readonly T[], field: SortField, dir: SortDir): T[] {
  const cmp = compareBy(field);
  const sign = dir === 'desc' ? -1 : 1;
  if (dir === 'desc' && field === 'lastUsed') {
    const unknown = rows.filter((r) => sortsLast(field, r));
    if (unknown.length > 0)
      return sortRows(
        rows.filter((r) => !sortsLast(field, r)),
        field,
        dir,
      ).concat(unknown);
  }
  return rows.slice().sort((a, b) => sign * cmp(a, b));
}

/** The sort that a click on a column header leads to. */
export function nextSort(current: SortField, dir: SortDir, clicked: SortField): { field: SortField; dir: SortDir } {
  if (clicked === current) return { field: current, dir: dir === 'asc' ? 'desc' : 'asc' };
  return { field: clicked, dir: clicked === 'sizeBytes' ? 'desc' : 'asc' };
}

export function summarize(models: readonly ModelEntry[]): ScanSummary {
  const s = emptySummary();
  for (const m of models) {
    const key = summaryKeyOf(m.source);
    if (key) s[key] = (s[key] ?? 0) + m.reclaimableBytes;
  }
  s.totalBytes = storeList().reduce((sum, store) => sum + (s[store.summaryKey] ?? 0), 0);
  const disk = totalDiskBytes(models);
  if (disk !== undefined && models.length > 0) s.totalDiskBytes = disk;
  return s;
}

/** Drops a model from a scan result and recomputes its totals. */
export function removeModel(result: ScanResult | null, id: string): ScanResult | null {
  return removeModels(result, [id]);
}

/** Drops models from a scan result and recomputes its totals; the other records stay the same objects. */
export function removeModels(result: ScanResult | null, ids: readonly string[]): ScanResult | null {
  if (!result) return result;
  const gone = new Set(ids);
  const models = result.models.filter((m) => !gone.has(m.id));
  return { ...result, models, summary: summarize(models) };
}

export const TRASH_ROW_PREFIX = 'trash-display-';

/** A logged trash entry shown as a row of its own. */
export function trashRow(e: TrashEntry): DisplayRow {
  const first = e.originalPaths[0];
  return {
    id: `${TRASH_ROW_PREFIX}${e.id}`,
    name: e.modelName,
    source: e.source ?? 'Loose',
    sizeBytes: e.sizeBytes,
    reclaimableBytes: e.sizeBytes,
    primaryPath: first ?? '',
    allPaths: e.originalPaths,
    lastModified: e.trashedAt,
    deleteRisk: 'Risky',
    quantization: null,
    description: `Was: ${shortenHome(first ?? 'unknown')}`,
    isLarge: false,
    partialHash: null,
    diskBytes: e.diskBytes,
    isDuplicate: false,
    inTrash: true,
    trashEntryId: e.id,
  };
}
