// When each model was last read, and what still uses it. The core gives the
// time its data was last read (the files' access time) or null when nothing
// tells, and the things outside the record that refer to its files. Texts
// are made from the numbers only for the rows drawn, never per row of a
// scan: a scan may hold 100,000 records.

import { freedBy } from './figures';
import { formatBytes, formatDateOf, shortenHome } from './format';
import type { ModelEntry, UsedBy } from './types';

const DAY_S = 86_400;
/** An average month of the calendar, so that "3 months ago" and "Not used for 3 months" agree. */
export const MONTH_S = 30.436875 * DAY_S;
const YEAR_S = 12 * MONTH_S;

/** The spans the "Not used for" filter offers, in months. */
export const UNUSED_MONTHS = [1, 3, 6, 12] as const;
export const DEFAULT_UNUSED_MONTHS = 3;

/** The core says so in the description of a record on a volume mounted without access times. */
export const NOATIME_TEXT = 'This volume does not record when files are read';
export const UNKNOWN_USE_TEXT = 'Nothing on disk tells when this model was last read';

type Use = Pick<ModelEntry, 'lastUsed' | 'lastModified'>;

/** Whether the record's last read is known. */
export function lastReadKnown(row: Pick<ModelEntry, 'lastUsed'>): row is { lastUsed: number } {
  return typeof row.lastUsed === 'number';
}

/** Whether the data was never read since it was written: its access time is not after its modification time. */
export function neverRead(row: Use): boolean {
  return lastReadKnown(row) && row.lastUsed <= row.lastModified;
}

function count(n: number, unit: string): string {
  return `${n} ${unit}${n === 1 ? '' : 's'} ago`;
}

/** "today", "yesterday", "3 days ago", "3 months ago", "2 years ago", "never read" or "unknown". */
export function lastUsedText(row: Use, nowMs: number = Date.now()): string {
  if (!lastReadKnown(row)) return 'unknown';
  if (neverRead(row)) return 'never read';
  const age = nowMs / 1000 - row.lastUsed;
  const days = Math.floor(age / DAY_S);
  if (days < 1) return 'today';
  if (days === 1) return 'yesterday';
  const months = Math.floor(age / MONTH_S);
  if (months < 1) return count(days, 'day');
  if (age < YEAR_S) return count(months, 'month');
  return count(Math.floor(age / YEAR_S), 'year');
}

/** The tooltip of the "Last used" cell: the date it stands for, or why it is not known. */
export function lastUsedTitle(row: Use & Pick<ModelEntry, 'description'>): string {
  if (!lastReadKnown(row)) return row.description?.includes(NOATIME_TEXT) ? NOATIME_TEXT : UNKNOWN_USE_TEXT;
  if (neverRead(row)) return `Not read since it was last changed on ${formatDateOf(row.lastModified)}`;
  return `Last read on ${formatDateOf(row.lastUsed)}`;
}

/** The sort key of "Last used": null for an unknown one, which sorts last either way. */
export function lastUsedKey(row: Pick<ModelEntry, 'lastUsed'>): number | null {
  return lastReadKnown(row) ? row.lastUsed : null;
}

/** "1 month", "3 months". */
export function monthsText(months: number): string {
  return `${months} month${months === 1 ? '' : 's'}`;
}

/** The label of the filter: "Not used for 3 months". */
export function unusedLabel(months: number): string {
  return `Not used for ${monthsText(months)}`;
}

/** The last read a record may have had to count as not used for `months` (seconds since the epoch). */
export function unusedBefore(months: number, nowMs: number): number {
  return nowMs / 1000 - months * MONTH_S;
}

/** Whether a record is known not to have been read since `before`; an unknown one is not. */
export function unusedSince(row: Pick<ModelEntry, 'lastUsed'>, before: number): boolean {
  return lastReadKnown(row) && row.lastUsed <= before;
}

/** The records known not to have been read since `before`. */
export function unusedRows<T extends Pick<ModelEntry, 'lastUsed'>>(rows: readonly T[], before: number): T[] {
  return rows.filter((r) => unusedSince(r, before));
}

/** What the records known not used for `months` free: the footer's own figure. */
export function unusedBytes(rows: readonly ModelEntry[], months: number, nowMs: number): number {
  return freedBy(unusedRows(rows, unusedBefore(months, nowMs))).bytes;
}

/** "12.3 GB not used for 3 months": what the footer says of the rows the filter shows. */
export function unusedFooterText(bytes: number, months: number): string {
  return `${formatBytes(bytes)} not used for ${monthsText(months)}`;
}

// How one user reads: a link by where it is, a tool's file by its name.
function userText(u: UsedBy): string {
  return u.kind === 'link' ? `link ${shortenHome(u.path)}` : `${u.kind} ${u.name || shortenHome(u.path)}`;
}

/** "Used by: ComfyUI workflow portrait.json, link ~/models/x.gguf and 2 more"; "" with no users. */
export function usedByText(users: readonly UsedBy[] | undefined, shown = 3): string {
  if (!Array.isArray(users) || users.length === 0) return '';
  const head = users.slice(0, shown).map(userText).join(', ');
  const more = users.length > shown ? ` and ${users.length - shown} more` : '';
  return `Used by: ${head}${more}`;
}

/**
 * The links that stop working when the record goes: symbolic links into it.
 * A hard link is another name of the same data and outlives the record; the
 * core marks it with breaks: false (an older core does not, and every link
 * then counts).
 */
export function brokenLinkCount(users: readonly UsedBy[] | undefined): number {
  if (!Array.isArray(users)) return 0;
  let n = 0;
  for (const u of users) if (u.kind === 'link' && u.breaks !== false) n++;
  return n;
}

/** "2 links point into {name}; they will break", as the trash's answer says it; null when none would. */
export function brokenLinksWarning(row: Pick<ModelEntry, 'name' | 'usedBy'>): string | null {
  const n = brokenLinkCount(row.usedBy);
  if (n === 0) return null;
  return n === 1
    ? `1 link points into ${row.name}; it will break`
    : `${n} links point into ${row.name}; they will break`;
}
