import type { ModelSource, ScanSummary, TabKey } from './types';

const ROW_LABELS: Record<string, string> = {
  Ollama: 'Ollama',
  LmStudio: 'LM Studio',
  HuggingFace: 'HuggingFace',
  Loose: 'Loose File',
  Whisper: 'Whisper',
  ComfyUi: 'ComfyUI',
  CodingCache: 'AI Cache',
  Custom: 'Custom',
};

/** The singular label of a source as shown in a table row. */
export function sourceLabel(source: string): string {
  return Object.prototype.hasOwnProperty.call(ROW_LABELS, source) ? ROW_LABELS[source]! : source;
}

const SOURCE_KEYS: Record<ModelSource, SegmentKey> = {
  Ollama: 'ollama',
  LmStudio: 'lmstudio',
  HuggingFace: 'huggingface',
  Loose: 'loose',
  Whisper: 'whisper',
  ComfyUi: 'comfyui',
  CodingCache: 'coding',
  Custom: 'custom',
};

/**
 * The key a source shares with its tab and usage segment, which also names
 * its colour; null for a source this build does not know.
 */
export function sourceKey(source: string): SegmentKey | null {
  return Object.prototype.hasOwnProperty.call(SOURCE_KEYS, source) ? SOURCE_KEYS[source as ModelSource] : null;
}

export interface TabDef {
  key: TabKey;
  label: string;
  /** The source a tab shows; null for the tab that shows every row. */
  source: ModelSource | null;
}

export const TABS: readonly TabDef[] = [
  { key: 'all', label: 'All', source: null },
  { key: 'ollama', label: 'Ollama', source: 'Ollama' },
  { key: 'lmstudio', label: 'LM Studio', source: 'LmStudio' },
  { key: 'huggingface', label: 'HuggingFace', source: 'HuggingFace' },
  { key: 'comfyui', label: 'ComfyUI', source: 'ComfyUi' },
  { key: 'whisper', label: 'Whisper', source: 'Whisper' },
  { key: 'loose', label: 'Loose Files', source: 'Loose' },
  { key: 'coding', label: 'AI Caches', source: 'CodingCache' },
  { key: 'custom', label: 'Custom', source: 'Custom' },
];

export function tabSource(key: TabKey): ModelSource | null {
  return TABS.find((t) => t.key === key)?.source ?? null;
}

export type SegmentKey = Exclude<TabKey, 'all'>;
export type SummaryField = Exclude<keyof ScanSummary, 'totalBytes' | 'totalDiskBytes'>;

export interface SegmentDef {
  key: SegmentKey;
  field: SummaryField;
  label: string;
}

/** Usage bar and legend order; AI Caches comes before Loose Files here. */
export const SEGMENTS: readonly SegmentDef[] = [
  { key: 'ollama', field: 'ollamaBytes', label: 'Ollama' },
  { key: 'lmstudio', field: 'lmStudioBytes', label: 'LM Studio' },
  { key: 'huggingface', field: 'huggingFaceBytes', label: 'HuggingFace' },
  { key: 'comfyui', field: 'comfyUiBytes', label: 'ComfyUI' },
  { key: 'whisper', field: 'whisperBytes', label: 'Whisper' },
  { key: 'coding', field: 'codingCacheBytes', label: 'AI Caches' },
  { key: 'loose', field: 'looseBytes', label: 'Loose Files' },
  { key: 'custom', field: 'customBytes', label: 'Custom' },
];

/** Which summary total each source adds to. */
export const SUMMARY_FIELD_BY_SOURCE: Record<ModelSource, SummaryField> = {
  Ollama: 'ollamaBytes',
  LmStudio: 'lmStudioBytes',
  HuggingFace: 'huggingFaceBytes',
  Loose: 'looseBytes',
  Whisper: 'whisperBytes',
  ComfyUi: 'comfyUiBytes',
  CodingCache: 'codingCacheBytes',
  Custom: 'customBytes',
};

export const EMPTY_SUMMARY: ScanSummary = Object.freeze({
  ollamaBytes: 0,
  lmStudioBytes: 0,
  huggingFaceBytes: 0,
  looseBytes: 0,
  whisperBytes: 0,
  comfyUiBytes: 0,
  codingCacheBytes: 0,
  customBytes: 0,
  totalBytes: 0,
});
