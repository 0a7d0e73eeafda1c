// What the search field looks at: what a person sees of a row. Its name, its
// source as the row shows it, and the part of its path below its store's
// folder: never the home folder's path or the store's own, which every row of
// a store holds alike (every Ollama row's path holds ".ollama", so "llama"
// would pick them all). A query starting with "path:" searches whole paths.

import { sourceLabel } from './sources';
import type { ModelEntry } from './types';

export const PATH_PREFIX = 'path:';

/** A query of the search field: the lower-case needle, and whether it searches whole paths. */
export interface Query {
  needle: string;
  wholePath: boolean;
}

/**
 * The query the field's text asks for; null when it picks every row. The
 * needle keeps its surrounding blanks (they only decide whether the filter is
 * active at all); after "path:" the blanks before the path are left out.
 */
export function parseQuery(text: string): Query | null {
  const lower = text.toLowerCase();
  if (lower.startsWith(PATH_PREFIX)) {
    const needle = lower.slice(PATH_PREFIX.length).trimStart();
    return needle === '' ? null : { needle, wholePath: true };
  }
  return text.trim() === '' ? null : { needle: lower, wholePath: false };
}

// Where a store's own folders end in the paths of its records, for the stores
// whose records lie below a folder of a known name (the folders themselves
// may lie anywhere: the tools let their users move them). The part after the
// last match is the record's own. A store not named here, or a path without
// the mark, gives its last component only: better to find too little than a
// folder every row of the store lies in.
const ROOT_ENDS: Readonly<Record<string, RegExp>> = {
  // <models>/manifests/<registry>/<namespace>/<model>/<tag>, <models>/blobs/sha256-...
  Ollama: /\/(?:manifests\/[^/]+|blobs)\//g,
  LmStudio: /\/models\//g,
  // <hub>/models--<owner>--<name>: the repository folder is the record's own.
  HuggingFace: /\/(?=(?:models|datasets|spaces)--)/g,
  HfDatasets: /\/(?:datasets\/|(?=datasets--))/g,
  ComfyUi: /\/models\//g,
  SdWebUi: /\/models\//g,
  InvokeAi: /\/models\//g,
  Jan: /\/models\//g,
  TextGenWebUi: /\/models\//g,
  TorchHub: /\/hub\//g,
};

function lastComponent(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

/** The part of a record's path below its store's folder, as far as the path tells it. */
export function belowStoreRoot(path: string, source: string): string {
  const ends = Object.prototype.hasOwnProperty.call(ROOT_ENDS, source) ? ROOT_ENDS[source] : undefined;
  if (ends) {
    let from = -1;
    for (const m of path.matchAll(ends)) from = m.index + m[0].length;
    if (from >= 0 && from < path.length) return path.slice(from).replace(/\/+$/, '');
  }
  return lastComponent(path);
}

/** The lower-case text the field searches in a row: its name and the part of its path below its store. */
export function ownText(r: ModelEntry): string {
  // A line break never comes from the one-line search field, so no needle
  // matches across the two texts.
  return `${r.name.toLowerCase()}\n${belowStoreRoot(r.primaryPath, r.source).toLowerCase()}`;
}

/**
 * Whether the label a source's rows show holds the needle at the start of one
 * of its words: "studio" finds LM Studio rows and "llama" the llama.cpp ones,
 * but "llama" does not find every Ollama row.
 */
export function labelHolds(source: string, needle: string): boolean {
  return ` ${sourceLabel(source).toLowerCase()}`.includes(` ${needle}`);
}
