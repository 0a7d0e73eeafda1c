// What the Moved view shows of the move log.

import { shortenHome } from './format';
import type { MoveLogEntry } from './types';

export interface MovedRow {
  id: string;
  name: string;
  source: string;
  sizeBytes: number;
  movedAt: number;
  /** Where the model's data is now. */
  newPlace: string;
  /** Where it came from. */
  oldPlace: string;
  /** How many of its paths have a link left at their old place. */
  links: number;
}

function folderOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  return cut <= 0 ? '/' : trimmed.slice(0, cut);
}

/**
 * One place for a list of paths: the path itself when there is one, their
 * common folder when they share one, else the first with how many more.
 */
export function placeOf(paths: readonly string[]): string {
  if (paths.length === 0) return '';
  if (paths.length === 1) return shortenHome(paths[0]!);
  const folder = folderOf(paths[0]!);
  if (paths.every((p) => folderOf(p) === folder)) return shortenHome(folder);
  return `${shortenHome(paths[0]!)} and ${paths.length - 1} more`;
}

/** The rows of the Moved view, newest first, keeping those that match the filter (name or either place). */
export function movedRows(entries: readonly MoveLogEntry[], filter = ''): MovedRow[] {
  const needle = filter.trim().toLowerCase();
  const rows = entries.map((e) => ({
    id: e.id,
    name: e.modelName,
    source: e.source,
    sizeBytes: e.sizeBytes,
    movedAt: e.movedAt,
    newPlace: placeOf(e.paths.map((p) => p.to)),
    oldPlace: placeOf(e.paths.map((p) => p.from)),
    links: e.paths.filter((p) => p.linkLeft).length,
  }));
  rows.sort((a, b) => b.movedAt - a.movedAt);
  if (!needle) return rows;
  return rows.filter((r) => [r.name, r.newPlace, r.oldPlace].some((t) => t.toLowerCase().includes(needle)));
}

/** The question asked before moving a model back. */
export function moveBackQuestion(row: MovedRow): { title: string; message: string; details: string[] } {
  return {
    title: `Move ${row.name} back?`,
    message: `Its data goes from ${row.newPlace} back to ${row.oldPlace}${
      row.links > 0 ? ', in place of the links left there' : ''
    }. Nothing is moved if either place has changed since.`,
    details: [],
  };
}
