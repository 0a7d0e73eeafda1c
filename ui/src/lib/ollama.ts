// Why the window warns before Ollama models are deleted, from what the scan
// reports: the core marks Ollama's tags Risky while its server answers, and
// gives each manifest it cannot read a Risky row of its own (the blobs it
// may use then turn Risky too). Each reason is told apart by the rows that
// carry it, so the banner never blames a server that is not running.

import type { DisplayRow } from './types';

/** The ids the scan gives a damaged manifest's row (never a tag's: tag ids hold no ':'). */
export const DAMAGED_MANIFEST_ID = 'ollama-damaged:';
/** The ids of blobs no readable manifest uses. */
export const ORPHAN_BLOB_ID = 'ollama-orphan-';

export interface OllamaBlocks {
  /** The Ollama server answered during the scan: its tags are Risky. */
  running: boolean;
  /** How many manifests Ollama cannot load. */
  damaged: number;
}

/** What stands in the way of deleting Ollama models, or null when nothing does. */
export function ollamaBlocks(rows: readonly DisplayRow[]): OllamaBlocks | null {
  let running = false;
  let damaged = 0;
  for (const r of rows) {
    if (r.source !== 'Ollama' || r.deleteRisk !== 'Risky' || r.inTrash) continue;
    if (r.id.startsWith(DAMAGED_MANIFEST_ID)) damaged += 1;
    // A blob is Risky only because some manifest could not be read.
    else if (!r.id.startsWith(ORPHAN_BLOB_ID)) running = true;
  }
  return running || damaged > 0 ? { running, damaged } : null;
}

/** The banner's lines, one per reason. */
export function ollamaBannerLines(blocks: OllamaBlocks): string[] {
  const lines: string[] = [];
  if (blocks.running) lines.push('Ollama is running — quit it before deleting Ollama models.');
  if (blocks.damaged === 1)
    lines.push(
      'An Ollama manifest is damaged — Ollama cannot load its model, and Corvane keeps every layer it may use. Remove the damaged manifest to count them again.',
    );
  else if (blocks.damaged > 1)
    lines.push(
      `${blocks.damaged} Ollama manifests are damaged — Ollama cannot load their models, and Corvane keeps every layer they may use. Remove the damaged manifests to count them again.`,
    );
  return lines;
}
