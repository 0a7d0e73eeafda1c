import { describe, expect, it } from 'vitest';
import { platformWords } from '../src/lib/platform';
import {
  EMPTY_SUMMARY,
  SEGMENTS,
  segmentBytes,
  setStores,
  sourceColour,
  sourceLabel,
  storeList,
  TABS,
  tabColour,
  tabSources,
} from '../src/lib/sources';
import fixture from './stores.json';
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

describe('sourceColour', () => {
  it('gives every store the colour of its tab', () => {
    for (const store of storeList()) expect(sourceColour(store.id)).toBe(tabColour(store.tab as never));
    expect(sourceColour('Ollama')).toBe('ollama');
    expect(sourceColour('CodingCache')).toBe('coding');
  });

  it.each(['SomethingNew', 'ollama', 'toString', ''])('knows no colour for %j', (source) => {
    expect(sourceColour(source)).toBeNull();
  });
});

describe('stores from the core', () => {
  it('puts every store in a tab the page has', () => {
    const keys = new Set(TABS.map((t) => t.key));
    for (const store of storeList()) expect(keys.has(store.tab as never)).toBe(true);
  });

  it('leaves out rows it cannot use and labels an unknown source as it is', () => {
    try {
      setStores([
        { id: 'Ollama', label: 'Ollama', tab: 'ollama', summaryKey: 'ollamaBytes', colour: 'ollama' },
        { id: 'Bad', label: 'Bad', tab: 'ollama', summaryKey: 'badBytes', colour: 'red; x' },
        null,
        { id: 'NoKey', label: 'No key', tab: 'ollama', colour: 'ollama' },
      ]);
      expect(storeList().map((s) => s.id)).toEqual(['Ollama']);
      expect(sourceLabel('LmStudio')).toBe('LmStudio');
      expect(tabSources('ollama')).toEqual(['Ollama']);
    } finally {
      setStores(fixture.stores);
    }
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
      'Environments & caches',
    ]);
  });

  it('maps tab keys to sources', () => {
    expect(tabSources('all')).toBeNull();
    expect(tabSources('coding')).toEqual(['CodingCache']);
    expect(tabSources('comfyui')).toEqual(['ComfyUi']);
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
      'envs',
    ]);
  });
});

describe('environments and caches', () => {
  it.each([
    ['PythonEnv', 'Python env'],
    ['ToolCache', 'Tool cache'],
    ['Sandboxed', 'Sandboxed runner'],
  ])('%s reads %s and belongs to the Environments & caches tab', (source, label) => {
    expect(sourceLabel(source)).toBe(label);
    expect(sourceColour(source)).toBe('envs');
    expect(tabSources('envs')).toContain(source);
  });

  it('comes after Other tools, in the tabs and in the legend', () => {
    expect(TABS.at(-1)).toEqual({ key: 'envs', label: 'Environments & caches' });
    expect(TABS.at(-2)!.key).toBe('others');
    const envs = SEGMENTS.find((s) => s.key === 'envs')!;
    const summary = { ...EMPTY_SUMMARY, pythonEnvBytes: 1, toolCacheBytes: 2, sandboxedBytes: 4, janBytes: 8 };
    expect(segmentBytes(summary, envs)).toBe(7);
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
    expect(sourceColour(source)).toBe('others');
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
