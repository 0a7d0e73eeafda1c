import { describe, expect, it } from 'vitest';
import { platformWords } from '../src/lib/platform';
import {
  EMPTY_SUMMARY,
  SEGMENTS,
  segmentBytes,
  sourceKey,
  sourceLabel,
  TABS,
  tabSource,
  tabSources,
} from '../src/lib/sources';
import { LINUX_UA } from './helpers';

describe('sourceLabel', () => {
  it.each([
    ['Ollama', 'Ollama'],
    ['LmStudio', 'LM Studio'],
    ['HuggingFace', 'HuggingFace'],
    ['Loose', 'Loose File'],
    ['Whisper', 'Whisper'],
    ['ComfyUi', 'ComfyUI'],
    ['CodingCache', 'AI Cache'],
    ['Custom', 'Custom'],
    ['SomethingNew', 'SomethingNew'],
    ['toString', 'toString'],
  ])('%s reads %s', (source, label) => {
    expect(sourceLabel(source)).toBe(label);
  });
});

describe('sourceKey', () => {
  it('gives every known source the key of its tab', () => {
    for (const tab of TABS) if (tab.source !== null) expect(sourceKey(tab.source)).toBe(tab.key);
  });

  it.each(['SomethingNew', 'ollama', 'toString', ''])('knows no key for %j', (source) => {
    expect(sourceKey(source)).toBeNull();
  });
});

describe('tabs and segments', () => {
  it('lists the tabs in order', () => {
    expect(TABS.map((t) => t.label)).toEqual([
      'All',
      'Ollama',
      'LM Studio',
      'HuggingFace',
      'ComfyUI',
      'Whisper',
      'Loose Files',
      'AI Caches',
      'Custom',
      'Other tools',
    ]);
  });

  it('maps tab keys to sources', () => {
    expect(tabSource('all')).toBeNull();
    expect(tabSource('coding')).toBe('CodingCache');
    expect(tabSource('comfyui')).toBe('ComfyUi');
  });

  it('puts AI Caches before Loose Files in the legend', () => {
    expect(SEGMENTS.map((s) => s.key)).toEqual([
      'ollama',
      'lmstudio',
      'huggingface',
      'comfyui',
      'whisper',
      'coding',
      'loose',
      'custom',
      'others',
    ]);
  });
});

describe('other tools', () => {
  it.each([
    ['LlamaCpp', 'llama.cpp'],
    ['HfDatasets', 'HF Datasets'],
    ['TorchHub', 'PyTorch Hub'],
    ['SdWebUi', 'SD Web UI'],
    ['InvokeAi', 'InvokeAI'],
    ['Gpt4All', 'GPT4All'],
    ['Jan', 'Jan'],
    ['TextGenWebUi', 'Text Gen WebUI'],
  ])('%s reads %s and belongs to the Other tools tab', (source, label) => {
    expect(sourceLabel(source)).toBe(label);
    expect(sourceKey(source)).toBe('others');
    expect(tabSources('others')).toContain(source);
  });

  it('adds every other tool to one legend entry', () => {
    const others = SEGMENTS.find((s) => s.key === 'others')!;
    expect(others.label).toBe('Other tools');
    const summary = { ...EMPTY_SUMMARY, llamaCppBytes: 1, janBytes: 2, textGenWebUiBytes: 4, customBytes: 8 };
    expect(segmentBytes(summary, others)).toBe(7);
  });
});

describe('platformWords', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Recycle Bin', 'Show in File Explorer', 'Delete'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'Trash', 'Reveal in Finder', 'Trash'],
    ['Mozilla/5.0 (Windows; Macintosh)', 'Recycle Bin', 'Show in File Explorer', 'Delete'],
    [LINUX_UA, 'Trash', 'Show in file manager', 'Trash'],
  ])('%s', (ua, trashWord, revealTooltip, rowTrashButton) => {
    expect(platformWords(ua)).toEqual({ trashWord, revealTooltip, rowTrashButton });
  });
});
