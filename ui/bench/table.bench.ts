// How long the table's derived rows take for a large scan: 5,000 rows
// filtered and sorted, the work done on every keystroke in the search field
// and every click on a column header.

import { bench, describe } from 'vitest';
import { filterRows, markDuplicates, sortRows, summarize } from '../src/lib/rows';
import type { ModelEntry } from '../src/lib/types';
import { createSelectors } from '../src/state/selectors';
import { initialState } from '../src/state/types';

const SOURCES: string[] = ['Ollama', 'LmStudio', 'HuggingFace', 'Loose', 'Whisper', 'ComfyUi', 'CodingCache', 'Custom'];
const WORDS = ['llama', 'qwen', 'mistral', 'phi', 'gemma', 'whisper', 'sdxl', 'flux', 'deepseek', 'stable'];

// A fixed pseudo-random sequence so that every run measures the same rows.
let seed = 42;
function rand(): number {
  seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648;
  return seed / 2_147_483_648;
}

function makeRows(n: number): ModelEntry[] {
  return Array.from({ length: n }, (_, i) => {
    const word = WORDS[i % WORDS.length]!;
    const source = SOURCES[Math.floor(rand() * SOURCES.length)]!;
    const size = Math.floor(rand() * 20_000_000_000);
    const path = `/home/alice/.cache/${source.toLowerCase()}/${word}-${i}/model-${i}.gguf`;
    return {
      id: `${source.toLowerCase()}-${word}-${i}`,
      name: `${word.toUpperCase()}-${Math.floor(rand() * 70)}B-instruct-${i}`,
      source,
      sizeBytes: size,
      reclaimableBytes: size,
      primaryPath: path,
      allPaths: [path],
      lastModified: 1_600_000_000 + Math.floor(rand() * 100_000_000),
      deleteRisk: 'Safe',
      quantization: i % 3 === 0 ? 'Q4_K_M' : null,
      description: null,
      isLarge: size > 10_000_000_000,
      partialHash: i % 50 === 0 ? 'abcdef0123456789' : null,
    };
  });
}

const models = makeRows(5000);
const rows = markDuplicates(models);

describe('5,000 rows', () => {
  bench('filter "llama" + sort by size', () => {
    sortRows(filterRows(rows, 'all', 'llama'), 'sizeBytes', 'desc');
  });

  bench('filter "llama" + sort by name', () => {
    sortRows(filterRows(rows, 'all', 'llama'), 'name', 'asc');
  });

  bench('no filter + sort by name', () => {
    sortRows(filterRows(rows, 'all', ''), 'name', 'asc');
  });

  bench('duplicates + tab + filter + sort (a fresh scan result)', () => {
    const select = createSelectors();
    select({
      ...initialState(),
      scanResult: { models, summary: summarize(models), errors: [] },
      filterText: 'qwen',
      sortField: 'name',
      sortDir: 'asc',
    });
  });
});
