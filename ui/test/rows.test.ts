import { describe, expect, it } from 'vitest';
import {
  countByTab,
  filterRows,
  markDuplicates,
  nextSort,
  removeModel,
  sortRows,
  summarize,
  trashRow,
} from '../src/lib/rows';
import { TextIndex } from '../src/lib/textIndex';
import type { ModelEntry } from '../src/lib/types';
import { syntheticModels } from '../bench/synthetic';
import { model, scanResult, trashEntry } from './helpers';

const MB = 1_000_000;

describe('markDuplicates', () => {
  it.each([
    ['60 MB, same hash', [60 * MB, 'aa'], [60 * MB, 'aa'], true],
    ['40 MB, same hash', [40 * MB, 'aa'], [40 * MB, 'aa'], false],
    ['60 MB, no hash, same size', [60 * MB, null], [60 * MB, null], true],
    ['60 MB, different hashes', [60 * MB, 'aa'], [60 * MB, 'bb'], false],
    ['exactly 50 MB, same hash', [50 * MB, 'aa'], [50 * MB, 'aa'], true],
    ['just under 50 MB, same size', [50 * MB - 1, null], [50 * MB - 1, null], false],
    ['hash and size key never meet', [60 * MB, 'aa'], [60 * MB, null], false],
  ] as const)('%s', (_label, [sizeA, hashA], [sizeB, hashB], dup) => {
    const rows = markDuplicates([
      model({ sizeBytes: sizeA, partialHash: hashA }),
      model({ sizeBytes: sizeB, partialHash: hashB }),
    ]);
    expect(rows.map((r) => r.isDuplicate)).toEqual([dup, dup]);
    expect(rows.every((r) => r.inTrash === false)).toBe(true);
  });

  it('does not let small rows with the same key count for a large one', () => {
    const rows = markDuplicates([
      model({ sizeBytes: 60 * MB, partialHash: 'aa' }),
      model({ sizeBytes: 10 * MB, partialHash: 'aa' }),
    ]);
    expect(rows.map((r) => r.isDuplicate)).toEqual([false, false]);
  });

  it.each([
    ['one file', ['f1', 'f1', 'f1'], [false, false, false]],
    ['two files', ['f1', 'f1', 'f2'], [true, true, true]],
    ['one file and one not known', ['f1', 'f1', undefined], [true, true, true]],
    ['none known', [undefined, undefined, undefined], [true, true, true]],
  ] as const)('rows of the same content that are %s', (_label, files, dup) => {
    const models = files.map((_, i) => model({ id: `m${i}`, sizeBytes: 60 * MB, partialHash: 'aa' }));
    const fileOf = (m: ModelEntry) => files[models.indexOf(m)];
    expect(markDuplicates(models, fileOf).map((r) => r.isDuplicate)).toEqual(dup);
  });

  it('marks every member of a group of three', () => {
    const rows = markDuplicates([
      model({ sizeBytes: 70 * MB }),
      model({ sizeBytes: 70 * MB }),
      model({ sizeBytes: 70 * MB }),
      model({ sizeBytes: 80 * MB }),
    ]);
    expect(rows.map((r) => r.isDuplicate)).toEqual([true, true, true, false]);
  });
});

describe('filterRows', () => {
  const rows = [
    model({ id: 'a', name: 'Llama-3-8B', source: 'LmStudio', primaryPath: '/home/u/models/llama.gguf' }),
    model({ id: 'b', name: 'qwen', source: 'Ollama', primaryPath: '/home/u/.ollama/models/qwen' }),
    model({ id: 'c', name: 'whisper-base', source: 'Whisper', primaryPath: '/home/u/.cache/whisper/base.pt' }),
  ];
  const ids = (list: ModelEntry[]) => list.map((r) => r.id);

  it.each([
    ['all', '', ['a', 'b', 'c']],
    ['ollama', '', ['b']],
    ['whisper', '', ['c']],
    ['custom', '', []],
    ['all', '   ', ['a', 'b', 'c']],
    ['all', 'LLAMA-3', ['a']],
    ['all', 'LLAMA', ['a']],
    ['all', '.ollama', []],
    ['all', 'models', []],
    ['ollama', 'qwen', ['b']],
    ['all', ' qwen', []],
    ['all', 'zzz', []],
    // Where one row's text ends and the next one's begins.
    ['all', 'ggufqwen', []],
    ['all', 'qwenwhisper', []],
    ['all', 'gguf\nqwen', []],
    ['all', 'llama-3-8b', ['a']],
    ['all', 'base.pt', ['c']],
    ['all', '/home/u/.cache/whisper/base.pt', []],
    ['all', 'path:/home/u/.cache/whisper/base.pt', ['c']],
    ['all', 'B', ['a', 'c']],
  ] as const)('tab %s, text %j', (tab, text, expected) => {
    expect(ids(filterRows(rows, tab, text))).toEqual(expected);
    // The search index over the rows finds exactly the same rows.
    expect(ids(new TextIndex(rows).filter(tab, text))).toEqual(expected);
  });

  describe('looks at what a person sees of a row', () => {
    const home = '/home/alice';
    const seen = [
      model({
        id: 'mistral',
        name: 'mistral:7b',
        source: 'Ollama',
        primaryPath: `${home}/.ollama/models/manifests/registry.ollama.ai/library/mistral/7b`,
      }),
      model({
        id: 'orphan',
        name: 'Orphaned blob (sha256-1a2b3c)',
        source: 'Ollama',
        primaryPath: `${home}/.ollama/models/blobs/sha256-1a2b3c`,
      }),
      model({
        id: 'phi',
        name: 'Phi-3-mini-4k-instruct-q4.gguf',
        source: 'LmStudio',
        primaryPath: `${home}/.lmstudio/models/lmstudio-community/Phi-3-mini-GGUF/Phi-3-mini-4k-instruct-q4.gguf`,
      }),
      model({
        id: 'hub',
        name: 'google/gemma-2b',
        source: 'HuggingFace',
        primaryPath: `${home}/.cache/huggingface/hub/models--google--gemma-2b`,
      }),
      model({ id: 'cpp', name: 'qwen2.gguf', source: 'LlamaCpp', primaryPath: `${home}/.cache/llama.cpp/qwen2.gguf` }),
      model({
        id: 'loose',
        name: 'flux.safetensors',
        source: 'Loose',
        primaryPath: `${home}/Downloads/flux.safetensors`,
      }),
    ];
    it.each([
      // Every Ollama row's path holds ".ollama" and its registry: neither picks them.
      ['llama', ['cpp']],
      ['.ollama', []],
      ['registry', []],
      ['ollama', ['mistral', 'orphan']],
      // Any part of the home folder's path, or of a store's own folder.
      ['alice', []],
      ['/home', []],
      ['home/alice', []],
      ['.lmstudio', []],
      ['.cache', []],
      ['huggingface/hub', []],
      ['downloads', []],
      // The path below the store's folder, the name and the source's label.
      ['library/mistral', ['mistral']],
      ['sha256-1a2b', ['orphan']],
      ['lmstudio-community', ['phi']],
      ['phi-3-mini-gguf/', ['phi']],
      ['models--google', ['hub']],
      ['gemma', ['hub']],
      ['studio', ['phi']],
      ['lm stu', ['phi']],
      ['hugging', ['hub']],
      ['loose', ['loose']],
      ['flux', ['loose']],
      // "path:" searches whole paths.
      ['path:.ollama', ['mistral', 'orphan']],
      ['PATH:/home/alice/.cache', ['hub', 'cpp']],
      ['path: alice', ['mistral', 'orphan', 'phi', 'hub', 'cpp', 'loose']],
      ['path:llama', ['mistral', 'orphan', 'cpp']],
      ['path:', ['mistral', 'orphan', 'phi', 'hub', 'cpp', 'loose']],
      ['path:studio', ['phi']],
    ] as const)('%j', (text, expected) => {
      expect(ids(filterRows(seen, 'all', text))).toEqual(expected);
      expect(ids(new TextIndex(seen).filter('all', text))).toEqual(expected);
    });
  });

  it('the search index finds what a row-by-row search finds on a large scan', () => {
    const many = syntheticModels(3000);
    const index = new TextIndex(many);
    for (const tab of ['all', 'ollama', 'huggingface', 'custom'] as const) {
      for (const text of [
        'l',
        'LLAMA-1',
        'model-29',
        '/home/alice/.cache/loose',
        'path:/home/alice/.cache/loose',
        'gguf',
        '-instruct-2999',
        'q',
        'ollama',
        'cache',
        'path:ollama',
      ]) {
        expect(ids(index.filter(tab, text))).toEqual(ids(filterRows(many, tab, text)));
      }
    }
  });

  it('returns a new array and leaves the input alone', () => {
    const out = filterRows(rows, 'all', '');
    expect(out).not.toBe(rows);
    expect(ids(rows)).toEqual(['a', 'b', 'c']);
  });
});

describe('sortRows', () => {
  const rows = [
    model({ id: 'a', name: 'beta', source: 'Ollama', sizeBytes: 5, lastModified: 300 }),
    model({ id: 'b', name: 'Alpha', source: 'LmStudio', sizeBytes: 9, lastModified: 0 }),
    model({ id: 'c', name: 'gamma', source: 'HuggingFace', sizeBytes: 5, lastModified: 100 }),
    model({ id: 'd', name: 'alpha', source: 'LmStudio', sizeBytes: 1, lastModified: 200 }),
  ];
  const ids = (list: ModelEntry[]) => list.map((r) => r.id).join('');

  it.each([
    ['sizeBytes', 'desc', 'bacd'],
    ['sizeBytes', 'asc', 'dacb'],
    ['lastModified', 'asc', 'bcda'],
    ['lastModified', 'desc', 'adcb'],
    ['source', 'asc', 'cbda'],
    ['source', 'desc', 'abdc'],
  ] as const)('%s %s', (field, dir, expected) => {
    expect(ids(sortRows(rows, field, dir))).toBe(expected);
  });

  it('sorts names with the locale-aware comparison', () => {
    const out = sortRows(rows, 'name', 'asc').map((r) => r.name);
    expect(out.slice(0, 2).map((n) => n.toLowerCase())).toEqual(['alpha', 'alpha']);
    expect(out.slice(2)).toEqual(['beta', 'gamma']);
  });

  it('keeps equal rows in scan order in both directions', () => {
    const tied = [model({ id: 'x', sizeBytes: 7 }), model({ id: 'y', sizeBytes: 7 }), model({ id: 'z', sizeBytes: 7 })];
    expect(ids(sortRows(tied, 'sizeBytes', 'desc'))).toBe('xyz');
    expect(ids(sortRows(tied, 'sizeBytes', 'asc'))).toBe('xyz');
  });

  it('does not reorder its input', () => {
    sortRows(rows, 'name', 'asc');
    expect(ids(rows)).toBe('abcd');
  });
});

describe('nextSort', () => {
  it.each([
    ['sizeBytes', 'desc', 'name', 'name', 'asc'],
    ['name', 'asc', 'name', 'name', 'desc'],
    ['name', 'desc', 'name', 'name', 'asc'],
    ['name', 'asc', 'sizeBytes', 'sizeBytes', 'desc'],
    ['sizeBytes', 'desc', 'sizeBytes', 'sizeBytes', 'asc'],
    ['name', 'desc', 'lastModified', 'lastModified', 'asc'],
    ['name', 'desc', 'source', 'source', 'asc'],
  ] as const)('from %s %s, clicking %s gives %s %s', (field, dir, clicked, nextField, nextDir) => {
    expect(nextSort(field, dir, clicked)).toEqual({ field: nextField, dir: nextDir });
  });
});

describe('summarize and removeModel', () => {
  const models = [
    model({ id: 'o', source: 'Ollama', sizeBytes: 100, reclaimableBytes: 40 }),
    model({ id: 'l', source: 'LmStudio', sizeBytes: 10 }),
    model({ id: 'h', source: 'HuggingFace', sizeBytes: 20 }),
    model({ id: 'w', source: 'Whisper', sizeBytes: 30 }),
    model({ id: 'c', source: 'ComfyUi', sizeBytes: 50 }),
    model({ id: 'k', source: 'CodingCache', sizeBytes: 60 }),
    model({ id: 'x', source: 'Loose', sizeBytes: 70 }),
    model({ id: 'u', source: 'Custom', sizeBytes: 80 }),
  ];

  it('sums reclaimable bytes per source', () => {
    expect(summarize(models)).toEqual({
      ollamaBytes: 40,
      lmStudioBytes: 10,
      huggingFaceBytes: 20,
      looseBytes: 70,
      whisperBytes: 30,
      comfyUiBytes: 50,
      codingCacheBytes: 60,
      customBytes: 80,
      totalBytes: 360,
    });
  });

  it('drops every model with the id and recomputes the totals', () => {
    const result = { ...scanResult([...models, model({ id: 'o', source: 'Ollama', sizeBytes: 5 })]), errors: ['e'] };
    const next = removeModel(result, 'o')!;
    expect(next.models.map((m) => m.id)).toEqual(['l', 'h', 'w', 'c', 'k', 'x', 'u']);
    expect(next.summary.ollamaBytes).toBe(0);
    expect(next.summary.totalBytes).toBe(320);
    expect(next.errors).toEqual(['e']);
    expect(result.models).toHaveLength(9);
  });

  it('does nothing without a scan result', () => {
    expect(removeModel(null, 'o')).toBeNull();
  });
});

describe('countByTab', () => {
  it('counts rows per tab', () => {
    const counts = countByTab([
      model({ source: 'Ollama' }),
      model({ source: 'Ollama' }),
      model({ source: 'CodingCache' }),
      model({ source: 'Unheard' }),
    ]);
    expect(counts).toEqual({
      all: 4,
      ollama: 2,
      lmstudio: 0,
      huggingface: 0,
      comfyui: 0,
      whisper: 0,
      loose: 0,
      coding: 1,
      custom: 0,
      others: 0,
      envs: 0,
    });
  });

  it('counts the other tools together and filters them under one tab', () => {
    const rows = [
      model({ id: 'a', source: 'LlamaCpp' }),
      model({ id: 'b', source: 'Jan' }),
      model({ id: 'c', source: 'TorchHub' }),
      model({ id: 'd', source: 'Ollama' }),
    ];
    expect(countByTab(rows).others).toBe(3);
    expect(filterRows(rows, 'others', '').map((r) => r.id)).toEqual(['a', 'b', 'c']);
  });
});

describe('trashRow', () => {
  it('shows a logged entry as a risky row', () => {
    const row = trashRow(trashEntry({ id: 'e1', originalPaths: ['/home/alice/m/a.gguf', '/home/alice/m/b'] }));
    expect(row).toMatchObject({
      id: 'trash-display-e1',
      name: 'x.gguf',
      source: 'LmStudio',
      sizeBytes: 2_000_000,
      reclaimableBytes: 2_000_000,
      primaryPath: '/home/alice/m/a.gguf',
      allPaths: ['/home/alice/m/a.gguf', '/home/alice/m/b'],
      lastModified: 1_700_000_000,
      deleteRisk: 'Risky',
      quantization: null,
      description: 'Was: ~/m/a.gguf',
      isLarge: false,
      partialHash: null,
      isDuplicate: false,
      inTrash: true,
      trashEntryId: 'e1',
    });
  });

  it('copes with an entry without paths or source', () => {
    const row = trashRow(trashEntry({ originalPaths: [], source: null }));
    expect(row.primaryPath).toBe('');
    expect(row.description).toBe('Was: unknown');
    expect(row.source).toBe('Loose');
  });
});
