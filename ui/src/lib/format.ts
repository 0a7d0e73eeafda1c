// Display helpers. Sizes use decimal steps of 1000 to match the figures the
// core computes (all of its thresholds are decimal byte counts).

export function formatBytes(n: number): string {
  if (n === 0) return '0 B';
  if (n < 1000) return `${n} B`;
  if (n < 1_000_000) return `${(n / 1000).toFixed(1)} KB`;
  if (n < 1_000_000_000) return `${(n / 1_000_000).toFixed(1)} MB`;
  return `${(n / 1_000_000_000).toFixed(2)} GB`;
}

const DAY_MS = 86_400_000;
const monthYear = new Intl.DateTimeFormat('en-US', { month: 'short', year: 'numeric' });

/** Age of a timestamp in seconds since the epoch; 0 or missing means unknown. */
export function formatAge(seconds: number | null | undefined, nowMs: number = Date.now()): string {
  if (!seconds) return '—';
  const days = Math.floor((nowMs - seconds * 1000) / DAY_MS);
  if (days < 1) return 'Today';
  if (days < 7) return `${days}d ago`;
  if (days < 30) return `${Math.floor(days / 7)}w ago`;
  return monthYear.format(new Date(seconds * 1000));
}

/**
 * When the list shown was made, as "Scanned just now", "Scanned 5 minutes
 * ago", "Scanned 2 hours ago", "Scanned yesterday" or "Scanned 3 days ago".
 */
export function scannedAgo(scannedAtSeconds: number, nowMs: number = Date.now()): string {
  const minutes = Math.floor((nowMs - scannedAtSeconds * 1000) / 60_000);
  if (minutes < 1) return 'Scanned just now';
  if (minutes < 60) return `Scanned ${minutes} minute${minutes === 1 ? '' : 's'} ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `Scanned ${hours} hour${hours === 1 ? '' : 's'} ago`;
  const days = Math.floor(hours / 24);
  if (days === 1) return 'Scanned yesterday';
  return `Scanned ${days} days ago`;
}

const longDate = new Intl.DateTimeFormat('en-US', { month: 'long', day: 'numeric', year: 'numeric' });

/** A local date such as "March 5, 2024". */
export function formatLongDate(date: Date): string {
  return longDate.format(date);
}

/** Shortens the user's home folder at the start of a path to "~". */
export function shortenHome(path: string): string {
  return path
    .replace(/^\/Users\/[^/]+\//, '~/')
    .replace(/^\/home\/[^/]+\//, '~/')
    .replace(/^[A-Za-z]:\\Users\\[^\\]+\\/, '~\\');
}

/** A folder as the user reads it: the home folder, or a path in it, starts with "~". */
export function placeText(path: string): string {
  const short = shortenHome(path.endsWith('/') ? path : `${path}/`);
  return short === '~/' ? '~' : short.replace(/\/$/, '');
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** A local date as year-month-day, such as 2024-03-05: it never goes stale. */
export function formatIsoDate(date: Date): string {
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

/** The absolute date of a timestamp in seconds, or "" for none. */
export function formatDateOf(seconds: number | null | undefined): string {
  return seconds ? formatIsoDate(new Date(seconds * 1000)) : '';
}

/** What a row takes on disk: the core's on-disk figure when it has one. */
export function diskBytesOf(item: { diskBytes?: number; sizeBytes: number }): number {
  return typeof item.diskBytes === 'number' ? item.diskBytes : item.sizeBytes;
}

/**
 * " · frees 1.2 GB on /media/drive when emptied" for a trash answer that says
 * which volumes its space went to; "" when it does not.
 */
export function freedOnVolumes(volumes: readonly { mountPoint: string; bytes: number }[] | undefined): string {
  const parts = (Array.isArray(volumes) ? volumes : [])
    .filter((v) => v.bytes > 0)
    .map((v) => `${formatBytes(v.bytes)} on ${v.mountPoint}`);
  if (parts.length === 0) return '';
  const list = parts.length === 1 ? parts[0] : `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}`;
  return ` · frees ${list} when emptied`;
}
