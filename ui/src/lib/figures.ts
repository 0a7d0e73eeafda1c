// The figures of a record beside its apparent size: what deleting it frees
// when other records keep part of its data, and what it takes on disk when
// that is far from its byte count (sparse files, many small files).
import { formatBytes } from './format';
import type { ModelEntry, ScanSummary } from './types';

/** The on-disk figure is shown once it is off the byte count by more than this share. */
export const DISK_NOTE_SHARE = 0.1;

type Figures = Pick<ModelEntry, 'sizeBytes' | 'reclaimableBytes' | 'diskBytes' | 'description'>;

/** What deleting a record frees on disk: the core's figure, else its reclaimable bytes. */
export function freedOnDisk(m: Pick<ModelEntry, 'reclaimableBytes' | 'diskBytes'>): number {
  return typeof m.diskBytes === 'number' ? m.diskBytes : m.reclaimableBytes;
}

/** The top "recover up to" figure: the on-disk total when the core reports one. */
export function recoverableBytes(summary: ScanSummary): number {
  return typeof summary.totalDiskBytes === 'number' ? summary.totalDiskBytes : summary.totalBytes;
}

/** Whether the on-disk figure is worth a note beside the bytes it stands for. */
export function diskDiffers(bytes: number, disk: number | undefined): disk is number {
  if (typeof disk !== 'number') return false;
  return Math.abs(disk - bytes) > DISK_NOTE_SHARE * bytes;
}

export interface SizeNote {
  text: string;
  title: string;
}

/**
 * The second line of a row's size cell, or null when the size says it all.
 * The on-disk figure is compared with what the row frees: a row that shares
 * data with others frees less than its size, on disk as in bytes.
 */
export function sizeNote(row: Figures): SizeNote | null {
  const texts: string[] = [];
  const titles: string[] = [];
  // More than the size (a repository's refs beside its blobs) is no news to a user.
  if (row.reclaimableBytes < row.sizeBytes) {
    texts.push(`frees ${formatBytes(row.reclaimableBytes)} alone`);
    titles.push(row.description ?? `Deleting it alone frees ${formatBytes(row.reclaimableBytes)}`);
  }
  if (diskDiffers(row.reclaimableBytes, row.diskBytes)) {
    texts.push(`${formatBytes(row.diskBytes)} on disk`);
    titles.push(`Takes ${formatBytes(row.diskBytes)} on disk; its files hold ${formatBytes(row.reclaimableBytes)}`);
  }
  if (texts.length === 0) return null;
  return { text: texts.join(' · '), title: titles.join('\n') };
}

/** The on-disk total of records, or undefined when one of them has no on-disk figure. */
export function totalDiskBytes(models: readonly Pick<ModelEntry, 'diskBytes'>[]): number | undefined {
  let total = 0;
  for (const m of models) {
    if (typeof m.diskBytes !== 'number') return undefined;
    total += m.diskBytes;
  }
  return total;
}

/**
 * What acting on some items frees on disk. `onDisk` tells whether every item
 * gave its on-disk figure; where one did not, its byte count stands in, and
 * the sum is then no on-disk figure (a sparse file's byte count is far from
 * what it takes).
 */
export interface Freed {
  bytes: number;
  onDisk: boolean;
}

/** What acting on the items frees on disk (see `Freed`). */
export function freedBy(items: readonly Pick<ModelEntry, 'reclaimableBytes' | 'diskBytes'>[]): Freed {
  let bytes = 0;
  let onDisk = true;
  for (const m of items) {
    bytes += freedOnDisk(m);
    onDisk = onDisk && typeof m.diskBytes === 'number';
  }
  return { bytes, onDisk };
}

/** The same figure for trash entries, whose byte count is their size. */
export function freedByEntries(entries: readonly { sizeBytes: number; diskBytes?: number }[]): Freed {
  return freedBy(entries.map((e) => ({ reclaimableBytes: e.sizeBytes, diskBytes: e.diskBytes })));
}

/** "2.0 MB on disk", or "2.0 MB" where the figure is a byte count. */
export function freedText(f: Freed): string {
  return f.onDisk ? `${formatBytes(f.bytes)} on disk` : formatBytes(f.bytes);
}

/** After a deletion: " · freed 2.0 MB" for an on-disk figure, " (2.0 MB)" for a byte count, which frees what it may. */
export function freedClause(f: Freed): string {
  return f.onDisk ? ` · freed ${formatBytes(f.bytes)}` : ` (${formatBytes(f.bytes)})`;
}
