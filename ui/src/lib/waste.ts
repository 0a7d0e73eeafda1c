// Space a store wastes inside itself (find_store_waste), grouped by the row
// it belongs to, and the words the window uses for it.

import { formatBytes } from './format';

export type WasteKind = 'detachedRevision' | 'incompleteDownload' | 'partialPull' | 'orphanBlob';

/** One item of find_store_waste. */
export interface WasteItem {
  id: string;
  modelId: string;
  kind: WasteKind | string;
  diskBytes: number;
  paths: string[];
}

export interface StoreWaste {
  items: WasteItem[];
}

/** What prune_store_waste did. */
export interface PruneResult {
  pruned: string[];
  skipped: { id: string; reason: string }[];
  freedBytes: number;
  entryIds: string[];
}

/** A row's waste: its items, in the order found, and their bytes. */
export interface WasteSummary {
  items: WasteItem[];
  bytes: number;
}

const KIND_WHERE: Record<WasteKind, string> = {
  detachedRevision: 'old revisions',
  incompleteDownload: 'unfinished downloads',
  partialPull: 'partial pulls',
  orphanBlob: 'unused blobs',
};

const KIND_ONE: Record<WasteKind, string> = {
  detachedRevision: 'Old revision',
  incompleteDownload: 'Unfinished download',
  partialPull: 'Partial pull',
  orphanBlob: 'Unused blob',
};

function known(kind: string): kind is WasteKind {
  return Object.prototype.hasOwnProperty.call(KIND_WHERE, kind);
}

function isItem(value: unknown): value is WasteItem {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.id === 'string' &&
    typeof v.modelId === 'string' &&
    typeof v.kind === 'string' &&
    typeof v.diskBytes === 'number' &&
    Array.isArray(v.paths)
  );
}

/** The items of an answer grouped by the row (model id) they belong to; malformed items are left out. */
export function groupWaste(answer: unknown): Map<string, WasteSummary> {
  const groups = new Map<string, WasteSummary>();
  const items = (answer as StoreWaste | null)?.items;
  if (!Array.isArray(items)) return groups;
  for (const item of items) {
    if (!isItem(item)) continue;
    let group = groups.get(item.modelId);
    if (!group) {
      group = { items: [], bytes: 0 };
      groups.set(item.modelId, group);
    }
    group.items.push(item);
    group.bytes += item.diskBytes;
  }
  return groups;
}

/** "2.1 GB in old revisions", "40.0 KB in old revisions and unfinished downloads". */
export function wasteText(summary: WasteSummary): string {
  const places: string[] = [];
  for (const item of summary.items) {
    const where = known(item.kind) ? KIND_WHERE[item.kind] : 'leftovers';
    if (!places.includes(where)) places.push(where);
  }
  let joined = places.join(', ');
  if (places.length > 1) joined = `${places.slice(0, -1).join(', ')} and ${places[places.length - 1]}`;
  return `${formatBytes(summary.bytes)} in ${joined}`;
}

/** What an item is, for the list before pruning: "Old revision 3f2a9c1b07de (1.2 GB)". */
export function itemLabel(item: WasteItem): string {
  const kind = known(item.kind) ? KIND_ONE[item.kind] : 'Leftover';
  // The id ends with what it names: "waste:<kind>:<repository>@<commit>" or ".../<file>" or ":<blob>".
  const rest = item.id.split(':').slice(2).join(':');
  let what = rest;
  if (item.kind === 'detachedRevision' && rest.includes('@'))
    what = rest.slice(rest.lastIndexOf('@') + 1, rest.lastIndexOf('@') + 13);
  else if (rest.includes('/')) what = rest.slice(rest.lastIndexOf('/') + 1);
  return `${kind} ${what} (${formatBytes(item.diskBytes)})`;
}

const LISTED = 8;

/** The lines the question lists: up to eight items, then how many more. */
export function pruneDetails(summary: WasteSummary): string[] {
  const lines = summary.items.slice(0, LISTED).map(itemLabel);
  const more = summary.items.length - LISTED;
  if (more > 0) lines.push(`and ${more} more`);
  return lines;
}

/** The toast after a prune, and whether it reports a failure. */
export function pruneOutcome(result: PruneResult, asked: number, name: string): { text: string; failed: boolean } {
  const pruned = Array.isArray(result?.pruned) ? result.pruned.length : 0;
  const skipped = Array.isArray(result?.skipped) ? result.skipped : [];
  const freed = formatBytes(typeof result?.freedBytes === 'number' ? result.freedBytes : 0);
  if (skipped.length === 0) return { text: `Pruned ${freed} from ${name}`, failed: false };
  const head = pruned > 0 ? `Pruned ${pruned} of ${asked} items (${freed}) from ${name}. ` : '';
  return { text: `${head}${skipped[0]!.reason}`, failed: true };
}
