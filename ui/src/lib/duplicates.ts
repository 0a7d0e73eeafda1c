// Identical model files kept by several tools (find_duplicates), and the
// words the window uses for them and for linking their copies.

import { formatBytes, shortenHome } from './format';
import { sourceLabel } from './sources';

/** One place a file of a group is kept. */
export interface DuplicateCopy {
  path: string;
  modelId: string;
  source: string;
  device: number;
  inode: number;
  /** The copy is already the kept one's file, or shares its blocks. */
  alreadyLinked?: boolean;
  /** Its name claims a hash its bytes do not have. */
  misnamed?: boolean;
}

/** Files of the same content (their SHA-256), each at least 50 MB. */
export interface DuplicateGroup {
  sha256: string;
  sizeBytes: number;
  copies: DuplicateCopy[];
  /** Every copy is already one file on disk: nothing to win. */
  alreadyLinked: boolean;
  /** All copies are on one file system; copies on others are never linked. */
  sameFileSystem: boolean;
  /** What linking the copies would free on disk. */
  reclaimableBytes: number;
}

export interface DuplicateAnswer {
  groups: DuplicateGroup[];
  /**
   * Files whose name claims a hash their bytes do not have (the window does not show them):
   * claimedHash tells which ("sha256", or "git-sha1" for a hub blob kept in git).
   */
  misnamed: { path: string; claimedSha256: string; sha256: string; claimedHash?: string; modelId?: string }[];
}

/** What link_duplicates did. */
export interface LinkResult {
  linked: string[];
  skipped: { path: string; reason: string }[];
  freedBytes: number;
  /** The run was stopped; what it linked before the stop is listed all the same. */
  cancelled?: boolean;
  /** The groups (by hash) of which at least one copy was linked. */
  linkedGroups?: string[];
}

function isCopy(value: unknown): value is DuplicateCopy {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.path === 'string' && typeof v.modelId === 'string' && typeof v.source === 'string';
}

/** The groups of an answer, largest win first; malformed groups and copies are left out. */
export function readGroups(answer: unknown): DuplicateGroup[] {
  const groups = (answer as DuplicateAnswer | null)?.groups;
  if (!Array.isArray(groups)) return [];
  const out: DuplicateGroup[] = [];
  for (const g of groups as unknown[]) {
    if (typeof g !== 'object' || g === null) continue;
    const v = g as Record<string, unknown>;
    if (typeof v.sha256 !== 'string' || typeof v.sizeBytes !== 'number' || !Array.isArray(v.copies)) continue;
    const copies = (v.copies as unknown[]).filter(isCopy);
    if (copies.length < 2) continue;
    out.push({
      sha256: v.sha256,
      sizeBytes: v.sizeBytes,
      copies,
      alreadyLinked: v.alreadyLinked === true,
      sameFileSystem: v.sameFileSystem !== false,
      reclaimableBytes: typeof v.reclaimableBytes === 'number' ? v.reclaimableBytes : 0,
    });
  }
  out.sort((a, b) => b.reclaimableBytes - a.reclaimableBytes);
  return out;
}

/** Groups that linking would win space from. */
export function winnable(groups: readonly DuplicateGroup[]): DuplicateGroup[] {
  return groups.filter((g) => !g.alreadyLinked && g.reclaimableBytes > 0);
}

/** What the banner says: the bytes the identical files take, in how many places, and what linking frees. */
export interface DuplicatesSummary {
  bytes: number;
  places: number;
  reclaimableBytes: number;
  groups: number;
}

export function summarizeDuplicates(groups: readonly DuplicateGroup[]): DuplicatesSummary {
  const worth = winnable(groups);
  let bytes = 0;
  let places = 0;
  let reclaimableBytes = 0;
  for (const g of worth) {
    bytes += g.sizeBytes * g.copies.length;
    places += g.copies.length;
    reclaimableBytes += g.reclaimableBytes;
  }
  return { bytes, places, reclaimableBytes, groups: worth.length };
}

/** "12.30 GB of identical model files in 3 places". */
export function bannerText(summary: DuplicatesSummary): string {
  return `${formatBytes(summary.bytes)} of identical model files in ${summary.places.toLocaleString('en-US')} places`;
}

/** The model ids and paths that hold a copy worth linking: their rows get the DUP badge. */
export function duplicateHolders(groups: readonly DuplicateGroup[]): { ids: Set<string>; paths: Set<string> } {
  const ids = new Set<string>();
  const paths = new Set<string>();
  for (const g of winnable(groups))
    for (const c of g.copies) {
      if (c.modelId) ids.add(c.modelId);
      paths.add(c.path);
    }
  return { ids, paths };
}

/**
 * Which file on disk each copy of the groups is, by its path and by the
 * record that holds it: a copy already linked to its group's kept copy
 * (first) is that copy's file. Rows whose files are one file are no
 * duplicates of each other.
 */
export function copyFiles(groups: readonly DuplicateGroup[]): {
  byPath: Map<string, string>;
  byId: Map<string, string>;
} {
  const byPath = new Map<string, string>();
  const byId = new Map<string, string>();
  const fileOf = (c: DuplicateCopy) => `${c.device}:${c.inode}`;
  for (const g of groups) {
    const kept = g.copies[0];
    if (!kept) continue;
    for (const c of g.copies) {
      const file = c.alreadyLinked === true || g.alreadyLinked ? fileOf(kept) : fileOf(c);
      byPath.set(c.path, file);
      if (c.modelId && !byId.has(c.modelId)) byId.set(c.modelId, file);
    }
  }
  return { byPath, byId };
}

function lastComponent(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

/**
 * A group's name: the first copy whose file name reads as a model (an
 * Ollama or hub blob is named by its hash), else the first copy's.
 */
export function groupName(group: DuplicateGroup): string {
  const names = group.copies.map((c) => lastComponent(c.path));
  return names.find((n) => !/^(sha256-)?[0-9a-f]{64}$/.test(n)) ?? names[0] ?? group.sha256.slice(0, 12);
}

/** One line per copy: "LM Studio · ~/.lmstudio/models/…/a.gguf". */
export function copyLine(copy: DuplicateCopy): string {
  return `${sourceLabel(copy.source)} · ${shortenHome(copy.path)}`;
}

/** The notes below a group's figures. */
export function groupNotes(group: DuplicateGroup): string[] {
  const notes: string[] = [];
  if (group.alreadyLinked) notes.push('Already linked: the copies share one file on disk');
  else if (!group.sameFileSystem) notes.push('Copies on another file system are left as they are');
  return notes;
}

const LISTED = 8;

/** The question asked before linking the copies of some groups. */
export function linkQuestion(groups: readonly DuplicateGroup[]): {
  title: string;
  message: string;
  details: string[];
} {
  const bytes = groups.reduce((sum, g) => sum + g.reclaimableBytes, 0);
  const copies = groups.reduce((sum, g) => sum + g.copies.length, 0);
  const title =
    groups.length === 1
      ? `Link the ${copies} copies of ${groupName(groups[0]!)}?`
      : `Link the copies of ${groups.length} files?`;
  const message =
    `Every copy but one becomes a link to the same data on disk, which frees ${formatBytes(bytes)}. ` +
    'Each tool still finds its file where it was. Each copy is checked byte for byte first; one that changed, ' +
    'or one on another file system, is left as it is.';
  const details =
    groups.length === 1
      ? groups[0]!.copies.slice(0, LISTED).map(copyLine)
      : groups
          .slice(0, LISTED)
          .map((g) => `${groupName(g)}: ${g.copies.length} copies, frees ${formatBytes(g.reclaimableBytes)}`);
  const listed = groups.length === 1 ? groups[0]!.copies.length : groups.length;
  if (listed > LISTED) details.push(`and ${listed - LISTED} more`);
  return { title, message, details };
}

/** The toast after linking, and whether it reports a failure. */
export function linkOutcome(result: LinkResult): { text: string; failed: boolean } {
  const linked = Array.isArray(result?.linked) ? result.linked.length : 0;
  const skipped = Array.isArray(result?.skipped) ? result.skipped : [];
  const freed = formatBytes(typeof result?.freedBytes === 'number' ? result.freedBytes : 0);
  const copies = `${linked.toLocaleString('en-US')} ${linked === 1 ? 'copy' : 'copies'}`;
  if (skipped.length === 0) return { text: `Linked ${copies} · freed ${freed}`, failed: false };
  const first = skipped[0]!;
  const head = linked > 0 ? `Linked ${copies} · freed ${freed}. ` : '';
  const more = skipped.length > 1 ? ` (and ${skipped.length - 1} more left as they were)` : '';
  return { text: `${head}${shortenHome(first.path)}: ${first.reason}${more}`, failed: true };
}

/** The hashing line: "Hashing… 1.20 GB of 8.40 GB"; just "Hashing…" before the total is known. */
export function hashingText(label: string, done: number, total: number): string {
  return total > 0 ? `${label}… ${formatBytes(done)} of ${formatBytes(total)}` : `${label}…`;
}

/** The file being hashed, by its name (its whole path in the tooltip). */
export function currentName(path: string | null): string {
  return path ? lastComponent(path) : '';
}

const SCANNER_LABELS: Record<string, string> = {
  ollama: 'Ollama',
  lmstudio: 'LM Studio',
  huggingface: 'HuggingFace',
  whisper: 'Whisper',
  comfyui: 'ComfyUI',
  coding_caches: 'AI Caches',
  custom: 'Custom folders',
  loose: 'Downloads, Documents & Desktop',
};

/** A long scan's line: "Scanning… 12,345 folders · LM Studio". */
export function scanProgressText(folders: number, scanner: string | null): string {
  const known = scanner !== null && Object.prototype.hasOwnProperty.call(SCANNER_LABELS, scanner);
  const where = known ? SCANNER_LABELS[scanner]! : (scanner ?? '');
  const head = `Scanning… ${folders.toLocaleString('en-US')} ${folders === 1 ? 'folder' : 'folders'}`;
  return where ? `${head} · ${where}` : head;
}
