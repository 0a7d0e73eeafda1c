// The records of a long scan cross the bridge as columns: each field's name
// once, with that field's value of every record. At 100,000 records the
// field names were half of the answer's text, and parsing them made an object
// per record that the page then copied. Here the records are made once, each
// a plain object of one shape, straight from the columns.

import type { KeptScan, ModelEntry, ScanResult, ScanSummary, UsedBy } from './types';

/** A record as the core sends it: every field, also when the page's types do not name it yet. */
export type SentModel = ModelEntry & { lastUsed: number | null };

/**
 * The records of a scan as columns, as scan_all and get_last_scan send them
 * when asked for `columns`: the field names once, each with the values of
 * every record in the records' order. An allPaths of null stands for a
 * record whose only path is its primary path.
 */
export interface ModelColumns {
  id: string[];
  name: string[];
  source: string[];
  sizeBytes: number[];
  reclaimableBytes: number[];
  primaryPath: string[];
  allPaths: (string[] | null)[];
  lastModified: number[];
  deleteRisk: string[];
  quantization: (string | null)[];
  description: (string | null)[];
  isLarge: boolean[];
  partialHash: (string | null)[];
  diskBytes: (number | null)[];
  lastUsed: (number | null)[];
  usedBy: (UsedBy[] | null)[];
}

/** A scan's answer as it crosses the bridge: its records as a list, or as columns. */
export interface ScanAnswer {
  models?: ModelEntry[];
  summary: ScanSummary;
  errors: string[];
  placesLooked?: string[];
  modelColumns?: ModelColumns;
}

const COLUMNS: readonly (keyof ModelColumns)[] = [
  'id',
  'name',
  'source',
  'sizeBytes',
  'reclaimableBytes',
  'primaryPath',
  'allPaths',
  'lastModified',
  'deleteRisk',
  'quantization',
  'description',
  'isLarge',
  'partialHash',
  'diskBytes',
  'lastUsed',
  'usedBy',
];

/**
 * The records of columns, one plain object each with every field of the
 * record (all of one shape, which keeps the page's loops over them fast);
 * null when the columns are not all lists of one length.
 */
export function modelsFromColumns(columns: ModelColumns): SentModel[] | null {
  if (!columns || typeof columns !== 'object') return null;
  const n = Array.isArray(columns.id) ? columns.id.length : -1;
  if (n < 0 || !COLUMNS.every((f) => Array.isArray(columns[f]) && columns[f].length === n)) return null;
  const { id, name, source, sizeBytes, reclaimableBytes, primaryPath, allPaths, lastModified, deleteRisk } = columns;
  const { quantization, description, isLarge, partialHash, diskBytes, lastUsed, usedBy } = columns;
  const models = new Array<SentModel>(n);
  for (let i = 0; i < n; i++) {
    const primary = primaryPath[i]!;
    models[i] = {
      id: id[i]!,
      name: name[i]!,
      source: source[i]!,
      sizeBytes: sizeBytes[i]!,
      reclaimableBytes: reclaimableBytes[i]!,
      primaryPath: primary,
      allPaths: allPaths[i] ?? [primary],
      lastModified: lastModified[i]!,
      deleteRisk: deleteRisk[i]!,
      quantization: quantization[i] ?? null,
      description: description[i] ?? null,
      isLarge: isLarge[i]!,
      partialHash: partialHash[i] ?? null,
      // A kept answer from before these fields were written has null for them.
      diskBytes: diskBytes[i] ?? undefined,
      lastUsed: lastUsed[i] ?? null,
      usedBy: usedBy[i] ?? undefined,
    };
  }
  return models;
}

/** The last scan's answer as get_last_scan sends it. */
export interface KeptScanAnswer extends ScanAnswer {
  scannedAt: number;
}

/**
 * A scan's answer with its records as a list, whichever form it came in;
 * an answer that is neither is handed on as it is, for the caller to refuse.
 */
export function scanFromAnswer(answer: ScanAnswer): ScanResult;
export function scanFromAnswer(answer: KeptScanAnswer | null): KeptScan | null;
export function scanFromAnswer(answer: ScanAnswer | null): ScanResult | null {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer.models) || !answer.modelColumns)
    return answer as ScanResult | null;
  const { modelColumns, ...rest } = answer;
  const models = modelsFromColumns(modelColumns);
  return (models ? { ...rest, models } : rest) as ScanResult;
}
