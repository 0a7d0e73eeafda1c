// The only module that talks to the native core. The shell injects
// window.__corvaneInvoke before the page's scripts run; it resolves with the
// command's result as a parsed JSON value or rejects with {code, message}:
// the error's code and its text. Everything else in the front end goes
// through the typed wrappers below, and tests swap the bridge with setBridge.
// The wrappers' command names, arguments and answer fields are held to the
// core's command table (its description, commands.json) by contract.test.ts.

import type {
  BulkEntryResult,
  BulkTrashResult,
  FreedTotal,
  KeptScan,
  ModelEntry,
  MoveBackResult,
  MoveLogEntry,
  MoveResult,
  ScanResult,
  TrashEntry,
  TrashResult,
  UpdateInfo,
} from './lib/types';
import type { DuplicateAnswer, LinkResult } from './lib/duplicates';
import type { PruneResult, StoreWaste } from './lib/waste';
import type { StoreRow } from './lib/sources';
import { scanFromAnswer, type KeptScanAnswer, type ScanAnswer } from './lib/modelColumns';

/**
 * Told how far a long command got: items (or bytes) done of all, and what it
 * is on now once it has named it (a file being hashed, a source being walked).
 * A total of 0 means the end is not known.
 */
export type ProgressListener = (done: number, total: number, current?: string) => void;

/**
 * The bridge: calls one command. Given a progress listener, the native side
 * reports the progress of a long command to it, and the promise it returns
 * has a `cancel` method that asks the command to stop after the current item.
 */
export type Bridge = (
  command: string,
  args: Record<string, unknown>,
  onProgress?: ProgressListener,
) => Promise<unknown> & { cancel?: () => void };

declare global {
  interface Window {
    __corvaneInvoke?: Bridge;
  }
}

export const BRIDGE_MISSING = 'The native bridge is not available';

/**
 * The core's own error codes (src/core/error.hpp), above every errno value;
 * any other code of a failure is the errno value of the system call that
 * failed. The page decides what a failure means by its code, never by its text.
 */
export const ErrorCode = {
  /** A failure with nothing more particular to say. */
  failed: 65536,
  /** An argument or stored value the core refuses. */
  invalidInput: 65537,
  /** What was asked for is not there (any more). */
  notFound: 65538,
  /** A stored file that cannot be read as what it should be (the restore log). */
  corrupt: 65539,
  /** A safety rule says no. */
  refused: 65540,
  /** Someone else holds what is needed; trying again later may work. */
  busy: 65541,
  /** Two items would take the same name in one folder. */
  nameClash: 65542,
} as const;

/** How the core answers a command the user stopped before it got going (ECANCELED). */
export const CANCELLED_CODE = 125;
export const CANCELLED_TEXT = 'Cancelled.';

/** How every failed call rejects: the error's code, and the text the user sees. */
export interface CommandError {
  code: number;
  message: string;
}

function isCommandError(reason: unknown): reason is CommandError {
  const r = reason as CommandError | null;
  return !!r && typeof r === 'object' && typeof r.code === 'number' && typeof r.message === 'string';
}

/** A failure as a CommandError; one that came without a code is ErrorCode.failed. */
export function commandError(reason: unknown): CommandError {
  if (isCommandError(reason)) return { code: reason.code, message: reason.message };
  return { code: ErrorCode.failed, message: errorText(reason) };
}

/** The code of a failure (ErrorCode.failed when it came without one). */
export function errorCode(reason: unknown): number {
  return commandError(reason).code;
}

let substitute: Bridge | null = null;

/** Replaces the native bridge (for tests); null goes back to the injected one. */
export function setBridge(bridge: Bridge | null): void {
  substitute = bridge;
}

/** Turns whatever a failed call produced into the one error text the user sees. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (isCommandError(reason)) return reason.message;
  if (reason instanceof Error) return reason.message;
  if (reason === null || reason === undefined) return 'Unknown error';
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

function currentBridge(): Bridge | undefined {
  if (substitute) return substitute;
  return typeof window !== 'undefined' ? window.__corvaneInvoke : undefined;
}

/** Calls one command; rejects with a CommandError, never with anything else. */
export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = currentBridge();
  if (typeof bridge !== 'function') throw commandError(BRIDGE_MISSING);
  try {
    return (await bridge(command, args)) as T;
  } catch (reason) {
    throw commandError(reason);
  }
}

/** A long command under way: its result, and a way to ask it to stop early. */
export interface Running<T> {
  result: Promise<T>;
  cancel: () => void;
}

/**
 * Calls a long command with progress reports. A bridge that cannot report
 * progress still runs the command; cancelling it then does nothing.
 */
export function invokeWithProgress<T>(
  command: string,
  args: Record<string, unknown>,
  onProgress: ProgressListener,
): Running<T> {
  const bridge = currentBridge();
  if (typeof bridge !== 'function') return { result: Promise.reject(commandError(BRIDGE_MISSING)), cancel: () => {} };
  let call: ReturnType<Bridge>;
  try {
    call = bridge(command, args, onProgress);
  } catch (reason) {
    return { result: Promise.reject(commandError(reason)), cancel: () => {} };
  }
  const result = Promise.resolve(call).then(
    (value) => value as T,
    (reason: unknown) => {
      throw commandError(reason);
    },
  );
  return {
    result,
    cancel: () => {
      if (typeof call?.cancel === 'function') call.cancel();
    },
  };
}

// A scan's records come as columns (see lib/modelColumns) and are handed on
// as a list of records: the rest of the page never sees the columns.

export const scanAll = (includeLoose: boolean): Promise<ScanResult> =>
  invoke<ScanAnswer>('scan_all', { includeLoose, columns: true }).then((answer) => scanFromAnswer(answer));

/** A full scan that reports the folders it walked and the source it is in, once it takes a while. */
export const scanAllWithProgress = (includeLoose: boolean, onProgress: ProgressListener): Running<ScanResult> => {
  const running = invokeWithProgress<ScanAnswer>('scan_all', { includeLoose, columns: true }, onProgress);
  return { result: running.result.then((answer) => scanFromAnswer(answer)), cancel: running.cancel };
};

/** The last scan's answer, kept from an earlier run, with its time; null when there is none. */
export const getLastScan = (): Promise<KeptScan | null> =>
  invoke<KeptScanAnswer | null>('get_last_scan', { columns: true }).then((answer) => scanFromAnswer(answer));

/** What Corvane has freed so far, from its restore and move logs. */
export const getFreedTotal = () => invoke<FreedTotal>('get_freed_total');

export const scanTrash = () => invoke<TrashEntry[]>('scan_trash');
/** Keeps an unreadable restore log aside so that a new one starts; where it went. */
export const setAsideTrashLog = () => invoke<{ keptAs: string }>('set_aside_trash_log');
export const setAsideMoveLog = () => invoke<{ keptAs: string }>('set_aside_move_log');

/** The core's store table: each store's id, row label, tab, summary key and colour token. */
export const getStores = () => invoke<{ stores: StoreRow[] }>('get_stores');

export const getCustomPaths = () => invoke<string[]>('get_custom_paths');

export const addCustomPath = (path: string) => invoke<null>('add_custom_path', { path });

export const removeCustomPath = (path: string) => invoke<null>('remove_custom_path', { path });

/** What the window remembers between runs (kept in the application data folder). */
export interface Preferences {
  includeLoose: boolean;
}

/** What the core remembers: the page's switches, and the folder the last move went to. */
export interface SavedPreferences extends Preferences {
  /** Where the last move went; null when none is remembered. */
  lastMoveDestination: string | null;
  /** The span of the "Not used for" filter in months. */
  unusedMonths?: number;
  /** Ids of the models a budget leaves where they are. */
  pinnedModels?: string[];
}

export const getPreferences = () => invoke<SavedPreferences>('get_preferences');

/** The move destination picker opens at the user's folder again, not at the last destination. */
export const forgetMoveDestination = () => invoke<null>('forget_move_destination');

export const setPreferences = (prefs: Preferences) =>
  invoke<SavedPreferences>('set_preferences', { includeLoose: prefs.includeLoose });

/** Remembers the span of the "Not used for" filter: 1, 3, 6 or 12 months. */
export const setUnusedMonths = (months: number) => invoke<SavedPreferences>('set_unused_months', { months });

export interface PinResult {
  done: string[];
  failed: { modelId: string; error: string }[];
}

/** Pins (or unpins) models: a budget's plan never picks a pinned one. */
export const pinModels = (modelIds: string[], pinned: boolean) => invoke<PinResult>('pin_models', { modelIds, pinned });

export interface BudgetPlanItem {
  modelId: string;
  name: string;
  diskBytes: number;
  lastUsed: number | null;
  reason: string;
}

export interface BudgetPlan {
  items: BudgetPlanItem[];
  freesBytes: number;
  afterBytes: number;
  skipped: { modelId: string; reason: string }[];
}

export interface BudgetRequest {
  /** What the stores may take on the home disk; 0 when freeBytes is given. */
  budgetBytes: number;
  /** Bytes to free; 0 when budgetBytes is given. */
  freeBytes: number;
  target: 'cold' | 'trash';
  /** The cold folder; "" for the trash. */
  coldDir: string;
  includeLoose: boolean;
  /** Only models unused for this many days; 0 for any. */
  olderThanDays: number;
}

/** Which least-used models leave the home disk to keep it under a budget. */
export const planBudget = (request: BudgetRequest, onProgress: ProgressListener) =>
  invokeWithProgress<BudgetPlan>('plan_budget', { ...request }, onProgress);

export interface BudgetApplied {
  done: string[];
  skipped: { modelId: string; reason: string }[];
  freedBytes: number;
}

/** Moves (leaving links) or trashes a plan's models, each checked again first. */
export const applyBudgetPlan = (
  planItems: string[],
  target: 'cold' | 'trash',
  coldDir: string,
  onProgress: ProgressListener,
) =>
  invokeWithProgress<BudgetApplied>(
    'apply_budget_plan',
    { planItems, target, coldDir, createSymlink: true },
    onProgress,
  );

export const moveToTrash = (m: Pick<ModelEntry, 'id' | 'name' | 'source' | 'reclaimableBytes' | 'allPaths'>) =>
  invoke<TrashResult>('move_to_trash', {
    modelId: m.id,
    modelName: m.name,
    source: m.source,
    sizeBytes: m.reclaimableBytes,
    allPaths: m.allPaths,
  });

export const restoreFromTrash = (entryId: string) => invoke<null>('restore_from_trash', { entryId });

export const deletePermanently = (entryId: string) => invoke<null>('delete_permanently', { entryId });

export const moveModelsToTrash = (modelIds: string[], includeLoose: boolean, onProgress: ProgressListener) =>
  invokeWithProgress<BulkTrashResult>('move_models_to_trash', { modelIds, includeLoose }, onProgress);

export const restoreManyFromTrash = (entryIds: string[], onProgress: ProgressListener) =>
  invokeWithProgress<BulkEntryResult>('restore_many_from_trash', { entryIds }, onProgress);

export const deleteManyPermanently = (entryIds: string[], onProgress: ProgressListener) =>
  invokeWithProgress<BulkEntryResult>('delete_many_permanently', { entryIds }, onProgress);

export const pickFolder = () => invoke<string | null>('pick_folder');

export const pickMoveDestinationFolder = () => invoke<string | null>('pick_move_destination_folder');

/**
 * Moves the models to the folder. Its progress is in bytes copied, and what it
 * is on now is the path being moved; cancelling stops the copy under way and
 * leaves that model where it was.
 */
export const moveModelsToExternal = (
  destDir: string,
  modelIds: string[],
  includeLoose: boolean,
  onProgress: ProgressListener,
) =>
  invokeWithProgress<MoveResult>(
    'move_models_to_external',
    { destDir, modelIds, includeLoose, createSymlink: true },
    onProgress,
  );

/** Like moveModelsToExternal, each model into a folder of its own named after it. */
export const moveModelsApart = (
  destDir: string,
  modelIds: string[],
  includeLoose: boolean,
  onProgress: ProgressListener,
) =>
  invokeWithProgress<MoveResult>(
    'move_models_apart',
    { destDir, modelIds, includeLoose, createSymlink: true },
    onProgress,
  );

export const moveToExternal = (destDir: string, modelId: string, includeLoose: boolean, onProgress: ProgressListener) =>
  invokeWithProgress<MoveResult>(
    'move_to_external',
    { destDir, modelId, includeLoose, createSymlink: true },
    onProgress,
  );

export const getMoveLog = () => invoke<MoveLogEntry[]>('get_move_log');

export const moveBack = (entryId: string) => invoke<MoveBackResult>('move_back', { entryId });

export const findStoreWaste = (includeLoose: boolean) => invoke<StoreWaste>('find_store_waste', { includeLoose });

export const pruneStoreWaste = (itemIds: string[], includeLoose: boolean) =>
  invoke<PruneResult>('prune_store_waste', { itemIds, includeLoose });

export const findDuplicates = (includeLoose: boolean, onProgress: ProgressListener) =>
  invokeWithProgress<DuplicateAnswer>('find_duplicates', { includeLoose }, onProgress);

export const linkDuplicates = (sha256s: string[], includeLoose: boolean, onProgress: ProgressListener) =>
  invokeWithProgress<LinkResult>('link_duplicates', { sha256s, includeLoose }, onProgress);

/** A model file verify_models found damaged, and why. */
export interface DamagedFile {
  modelId: string;
  path: string;
  reason: string;
}

/** What verify_models checked: files, bytes read, and the damaged ones. */
export interface VerifyResult {
  checked: number;
  bytesRead: number;
  damaged: DamagedFile[];
}

/** Checks the files of the named records (all records without ids). */
export const verifyModels = (modelIds: string[], includeLoose: boolean, onProgress: ProgressListener) =>
  invokeWithProgress<VerifyResult>('verify_models', { modelIds, includeLoose }, onProgress);

export const saveReport = (content: string) => invoke<string>('save_report', { content });

/** Where export_report put the report, and why not on the Desktop when it could not. */
export interface SavedReport {
  path: string;
  inDesktop: boolean;
  desktopError: string | null;
}

export const exportReport = (content: string) => invoke<SavedReport>('export_report', { content });

export const checkUpdate = () => invoke<UpdateInfo>('check_update');

export const openExternal = (url: string) => invoke<null>('open_external', { url });

export const revealInFinder = (path: string) => invoke<null>('reveal_in_finder', { path });
