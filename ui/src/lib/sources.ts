import type { ModelSource, OtherToolSource, ScanSummary, TabKey } from './types';

const ROW_LABELS: Record<string, string> = {
  Ollama: 'Ollama',
  LmStudio: 'LM Studio',
  HuggingFace: 'HuggingFace',
  Loose: 'Loose File',
  Whisper: 'Whisper',
  ComfyUi: 'ComfyUI',
  CodingCache: 'AI Cache',
  Custom: 'Custom',
  LlamaCpp: 'llama.cpp',
  HfDatasets: 'HF Datasets',
  TorchHub: 'PyTorch Hub',
  SdWebUi: 'SD Web UI',
  InvokeAi: 'InvokeAI',
  Gpt4All: 'GPT4All',
  Jan: 'Jan',
  TextGenWebUi: 'Text Gen WebUI',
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
  LlamaCpp: 'others',
  HfDatasets: 'others',
  TorchHub: 'others',
  SdWebUi: 'others',
  InvokeAi: 'others',
  Gpt4All: 'others',
  Jan: 'others',
  TextGenWebUi: 'others',
};

/** The other AI tools' sources, all shown under the "Other tools" tab, and their summary totals. */
export const OTHER_TOOL_SOURCES: Readonly<Record<OtherToolSource, SummaryField>> = {
  LlamaCpp: 'llamaCppBytes',
  HfDatasets: 'hfDatasetsBytes',
  TorchHub: 'torchHubBytes',
  SdWebUi: 'sdWebUiBytes',
  InvokeAi: 'invokeAiBytes',
  Gpt4All: 'gpt4AllBytes',
  Jan: 'janBytes',
  TextGenWebUi: 'textGenWebUiBytes',
};

const OTHER_TOOL_FIELDS: readonly SummaryField[] = Object.values(OTHER_TOOL_SOURCES);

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
  /** The source a tab shows; null for the tab that shows every row and for a tab of several sources. */
  source: ModelSource | null;
  /** The sources of a tab that shows several. */
  sources?: readonly ModelSource[];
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
  { key: 'others', label: 'Other tools', source: null, sources: Object.keys(OTHER_TOOL_SOURCES) as OtherToolSource[] },
];

export function tabSource(key: TabKey): ModelSource | null {
  return TABS.find((t) => t.key === key)?.source ?? null;
}

/** The sources a tab shows; null for the tab that shows every row. */
export function tabSources(key: TabKey): readonly ModelSource[] | null {
  const tab = TABS.find((t) => t.key === key);
  if (!tab) return null;
  if (tab.sources) return tab.sources;
  return tab.source === null ? null : [tab.source];
}

export type SegmentKey = Exclude<TabKey, 'all'>;
export type SummaryField = Exclude<keyof ScanSummary, 'totalBytes' | 'totalDiskBytes'>;

export interface SegmentDef {
  key: SegmentKey;
  field: SummaryField;
  label: string;
  /** The totals a segment of several sources adds up; `field` is the first of them. */
  fields?: readonly SummaryField[];
}

/** The bytes a usage segment stands for. */
export function segmentBytes(summary: ScanSummary, segment: SegmentDef): number {
  if (!segment.fields) return summary[segment.field] ?? 0;
  return segment.fields.reduce((sum, f) => sum + (summary[f] ?? 0), 0);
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
  { key: 'others', field: 'llamaCppBytes', label: 'Other tools', fields: OTHER_TOOL_FIELDS },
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
  ...OTHER_TOOL_SOURCES,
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
