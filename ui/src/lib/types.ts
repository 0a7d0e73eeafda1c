// Records exchanged with the native core. Field names are the JSON keys the
// core writes; every key is always present, with null for an absent value.

export type DeleteRisk = 'Safe' | 'Risky' | 'Unknown';

export interface ModelEntry {
  id: string;
  name: string;
  // A store's id in the core's store table (see get_stores); the view shows
  // a source it was not told of as it is.
  source: string;
  sizeBytes: number;
  reclaimableBytes: number;
  primaryPath: string;
  allPaths: string[];
  lastModified: number;
  deleteRisk: DeleteRisk | string;
  quantization: string | null;
  description: string | null;
  isLarge: boolean;
  partialHash: string | null;
  /** What the model's files take on disk, when the core reports it; else sizeBytes stands in. */
  diskBytes?: number;
  /** What outside the record refers to its files: links, workflows, other tools' settings, fellow tags. */
  usedBy?: UsedBy[];
  /** When the model's data was last read (seconds since the epoch); null when nothing tells. */
  lastUsed?: number | null;
}

/** One thing outside a record that refers to its files. */
export interface UsedBy {
  kind: string;
  path: string;
  name: string;
  /** False for a hard link, which outlives the record; absent from a core that does not tell. */
  breaks?: boolean;
}

export interface ScanSummary {
  totalBytes: number;
  /** What deleting every record frees on disk, when the core reports it. */
  totalDiskBytes?: number;
  /**
   * Each store's total under the summary key the core's store table gives it
   * (a summary made here has the other tools' only above zero).
   */
  [summaryKey: string]: number | undefined;
}

export interface ScanResult {
  models: ModelEntry[];
  summary: ScanSummary;
  errors: string[];
  /** The folders the scan looked in that exist, for a scan that found nothing. */
  placesLooked?: string[];
}

/** The last scan's answer as the core kept it, with when it was made (seconds since the epoch). */
export interface KeptScan extends ScanResult {
  scannedAt: number;
}

/** What Corvane has freed so far: models still in the trash, and models moved to another drive. */
export interface FreedTotal {
  freedBytes: number;
  trashedBytes: number;
  movedBytes: number;
}

export interface TrashEntry {
  id: string;
  modelName: string;
  originalPaths: string[];
  trashedPaths: string[];
  trashedAt: number;
  sizeBytes: number;
  source: string | null;
  /** The identity (device and inode) of each trashed item, as the core found it. */
  trashedItems: { device: number; inode: number }[];
  /** What the entry's items take on disk, when the core reports it (it does not yet). */
  diskBytes?: number;
}

/** Space that went into one volume's trash. */
export interface FreedOnVolume {
  mountPoint: string;
  bytes: number;
}

export interface TrashResult {
  success: boolean;
  deletedPaths: string[];
  error: string | null;
  /** What the moved items take on disk, when they took any. */
  freedBytes?: number;
  volumes?: FreedOnVolume[];
  /** "{n} links point into {name}; they will break", one per trashed record that links point into. */
  brokenLinks?: string[];
}

/** The answer of a bulk trash: one log entry per trashed model. */
export interface BulkTrashResult extends TrashResult {
  entryIds: string[];
}

/** The answer of a bulk restore or delete. */
export interface BulkEntryResult {
  done: string[];
  failed: { entryId: string; error: string }[];
}

export interface MoveResult {
  success: boolean;
  movedTo: string[];
  symlinksCreated: string[];
  freedBytes: number;
  error: string | null;
  /** For each path whose move failed part way, what it left; only when there is one. */
  failureStates?: string[];
  /** The code of the error (see ErrorCode in ipc.ts); null when there is none. */
  errorCode: number | null;
  /** The move was stopped before all its sources had moved; only when true. */
  cancelled?: boolean;
}

/** One path of a moved model: where it was, where it went, and whether a link was left behind. */
export interface MovedPath {
  from: string;
  to: string;
  linkLeft: boolean;
}

/** A model the move log recorded, which "Move back" can return to its place. */
export interface MoveLogEntry {
  id: string;
  modelId: string;
  modelName: string;
  source: string;
  sizeBytes: number;
  movedAt: number;
  paths: MovedPath[];
}

export interface MoveBackResult {
  success: boolean;
  error: string | null;
  restoredPaths: string[];
}

/** The update manifest as the core hands it over; members may be missing. */
export interface UpdateInfo {
  version: string;
  notes?: string | null;
  download_url?: string | null;
}

/** One table row: a find of the last scan or a logged trash entry. */
export interface DisplayRow extends ModelEntry {
  isDuplicate: boolean;
  inTrash: boolean;
  trashEntryId?: string;
}

export type TabKey =
  | 'all'
  | 'ollama'
  | 'lmstudio'
  | 'huggingface'
  | 'comfyui'
  | 'whisper'
  | 'loose'
  | 'coding'
  | 'custom'
  | 'others'
  | 'envs';

/** What the window shows: a source tab, Corvane's trash entries, or the models it moved. */
export type ViewKey = TabKey | 'trash' | 'moved';

export type SortField = 'name' | 'source' | 'sizeBytes' | 'lastModified' | 'lastUsed';
export type SortDir = 'asc' | 'desc';
export type ToastType = 'success' | 'error' | 'info';
