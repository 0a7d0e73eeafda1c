// A synthetic scan result of any size, the same on every run: names, sources,
// sizes, dates and paths spread like those of a large real scan.

import { summarize } from '../src/lib/rows';
import type { ModelEntry, ScanResult } from '../src/lib/types';

const SOURCES: string[] = ['Ollama', 'LmStudio', 'HuggingFace', 'Loose', 'Whisper', 'ComfyUi', 'CodingCache', 'Custom'];
const WORDS = ['llama', 'qwen', 'mistral', 'phi', 'gemma', 'whisper', 'sdxl', 'flux', 'deepseek', 'stable'];

export function syntheticModels(n: number, seed = 42): ModelEntry[] {
  let state = seed;
  const rand = (): number => {
    state = (state * 1_103_515_245 + 12_345) % 2_147_483_648;
    return state / 2_147_483_648;
  };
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
      deleteRisk: i % 17 === 0 ? 'Risky' : 'Safe',
      quantization: i % 3 === 0 ? 'Q4_K_M' : null,
      description: i % 5 === 0 ? `Checkpoint of run ${i % 97}` : null,
      isLarge: size > 10_000_000_000,
      partialHash: i % 50 === 0 ? 'abcdef0123456789' : null,
    };
  });
}

/** The scan as the page receives it: parsed from the bridge's JSON text. */
export function syntheticScan(n: number, seed = 42): ScanResult {
  const models = syntheticModels(n, seed);
  return JSON.parse(JSON.stringify({ models, summary: summarize(models), errors: [] })) as ScanResult;
}
