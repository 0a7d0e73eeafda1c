import type { ScanSummary, TabKey } from './types';

/**
 * One store of the core's store table, as get_stores answers it: the record
 * source it reports (`id`), its row label, the tab that shows it, its total in
 * the scan summary and its colour token (--src-<colour>).
 */
export interface StoreRow {
  id: string;
  label: string;
  tab: string;
  summaryKey: string;
  colour: string;
}

// The stores as the core last told them, set once as the page starts.
let stores: readonly StoreRow[] = [];
let byId = new Map<string, StoreRow>();

const TOKEN = /^[a-z0-9-]+$/;

/** Whether a value is a store row the page can use. */
export function isStoreRow(value: unknown): value is StoreRow {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.id === 'string' &&
    typeof v.label === 'string' &&
    typeof v.tab === 'string' &&
    typeof v.summaryKey === 'string' &&
    typeof v.colour === 'string' &&
    TOKEN.test(v.colour)
  );
}

/** Takes the stores the core answered; rows the page cannot use are left out. */
export function setStores(rows: readonly unknown[]): void {
  stores = Object.freeze(rows.filter(isStoreRow).map((r) => ({ ...r })));
  byId = new Map(stores.map((s) => [s.id, s]));
}

/** The stores, in the core's table order. */
export function storeList(): readonly StoreRow[] {
  return stores;
}

/** The singular label of a source as shown in a table row. */
export function sourceLabel(source: string): string {
  return byId.get(source)?.label ?? source;
}

/** The colour token of a source; null for a source this build was not told of. */
export function sourceColour(source: string): string | null {
  return byId.get(source)?.colour ?? null;
}

/** The summary total a source adds to; undefined for a source the core did not name. */
export function summaryKeyOf(source: string): string | undefined {
  return byId.get(source)?.summaryKey;
}

/** The CSS value of a colour token. */
export function colourValue(colour: string): string {
  return `var(--src-${colour})`;
}

export interface TabDef {
  key: TabKey;
  label: string;
}

export const TABS: readonly TabDef[] = [
  { key: 'all', label: 'All' },
  { key: 'ollama', label: 'Ollama' },
  { key: 'lmstudio', label: 'LM Studio' },
  { key: 'huggingface', label: 'HuggingFace' },
  { key: 'comfyui', label: 'ComfyUI' },
  { key: 'whisper', label: 'Whisper' },
  { key: 'loose', label: 'Loose Files' },
  { key: 'coding', label: 'AI Caches' },
  { key: 'custom', label: 'Custom' },
  { key: 'others', label: 'Other tools' },
  { key: 'envs', label: 'Environments & caches' },
];

/** The sources a tab shows, in store order; null for the tab that shows every row. */
export function tabSources(key: TabKey): readonly string[] | null {
  if (key === 'all') return null;
  return stores.filter((s) => s.tab === key).map((s) => s.id);
}

/** The colour token of a tab's stores; null for a tab with none. */
export function tabColour(key: TabKey): string | null {
  return stores.find((s) => s.tab === key)?.colour ?? null;
}

export type SegmentKey = Exclude<TabKey, 'all'>;

export interface SegmentDef {
  key: SegmentKey;
  label: string;
}

/** The bytes a usage segment stands for: the totals of the stores its tab shows. */
export function segmentBytes(summary: ScanSummary, segment: { key: SegmentKey }): number {
  let sum = 0;
  for (const s of stores) if (s.tab === segment.key) sum += summary[s.summaryKey] ?? 0;
  return sum;
}

/** Usage bar and legend order; AI Caches comes before Loose Files here. */
export const SEGMENTS: readonly SegmentDef[] = [
  { key: 'ollama', label: 'Ollama' },
  { key: 'lmstudio', label: 'LM Studio' },
  { key: 'huggingface', label: 'HuggingFace' },
  { key: 'comfyui', label: 'ComfyUI' },
  { key: 'whisper', label: 'Whisper' },
  { key: 'coding', label: 'AI Caches' },
  { key: 'loose', label: 'Loose Files' },
  { key: 'custom', label: 'Custom' },
  { key: 'others', label: 'Other tools' },
  { key: 'envs', label: 'Environments & caches' },
];

// The tabs whose stores share one tab: a summary made here adds their totals only above zero.
const SHARED_TABS: readonly string[] = ['others', 'envs'];

/** A summary with nothing in it: a zero for each store with a tab of its own. */
export function emptySummary(): ScanSummary {
  const s: ScanSummary = { totalBytes: 0 };
  for (const store of stores) if (!SHARED_TABS.includes(store.tab)) s[store.summaryKey] = 0;
  return s;
}

export const EMPTY_SUMMARY: ScanSummary = Object.freeze({ totalBytes: 0 });
