// The application's one store: state, derived values and every user action.
// Actions are sequences of command calls; each state change is applied to
// the latest state, so changes made between awaited calls (as in the bulk
// trash) compose instead of overwriting each other.

import * as ipc from '../ipc';
import { errorText, type Running } from '../ipc';
import { CLICK_GUARD_MS } from '../lib/clickGuard';
import { diskBytesOf, formatBytes, freedOnVolumes, shortenHome } from '../lib/format';
import { ARM_TIMEOUT_MS, bulkTrashNeedsConfirm, isRisky, secondClick } from '../lib/gates';
import { platformWords, type PlatformWords } from '../lib/platform';
import { buildReport } from '../lib/report';
import { nextSort, removeModels } from '../lib/rows';
import { EveryRow } from '../lib/selection';
import { APP_VERSION, SITE_URL } from '../lib/settings';
import type {
  BulkEntryResult,
  DisplayRow,
  ModelEntry,
  ScanResult,
  SortField,
  ToastType,
  TrashEntry,
  ViewKey,
} from '../lib/types';
import { isNewerVersion } from '../lib/version';
import { linkOutcome, linkQuestion, readGroups, winnable, type DuplicateGroup } from '../lib/duplicates';
import { moveBackQuestion, movedRows } from '../lib/moved';
import { groupWaste, pruneDetails, pruneOutcome, wasteText, type WasteSummary } from '../lib/waste';
import { createSelectors, type Derived } from './selectors';
import { initialState, type AppState, type ConfirmRequest, type ToastAction } from './types';

/** How the core begins its error for a restore log it cannot read. */
const UNREADABLE_LOG = 'The restore log could not be read:';

export interface StoreOptions {
  userAgent?: string;
  /** The clock used for the report date; tests pin it. */
  now?: () => Date;
  /** Milliseconds, for the double-click guards; tests pin it. */
  clock?: () => number;
}

function withoutIds(ids: ReadonlySet<string>, remove: Iterable<string>): ReadonlySet<string> {
  if (ids instanceof EveryRow) return ids.without(remove);
  const next = new Set(ids);
  let changed = false;
  for (const id of remove) changed = next.delete(id) || changed;
  return changed ? next : ids;
}

function withIds(ids: ReadonlySet<string>, add: Iterable<string>): ReadonlySet<string> {
  const next = new Set(ids);
  for (const id of add) next.add(id);
  return next;
}

function plural(n: number, word = 'model'): string {
  return `${n.toLocaleString('en-US')} ${word}${n === 1 ? '' : 's'}`;
}

function isScanResult(value: unknown): value is ScanResult {
  const r = value as ScanResult | null;
  return !!r && typeof r === 'object' && Array.isArray(r.models) && !!r.summary && typeof r.summary === 'object';
}

/** Whether a bulk trash moved this row: its main path, or any of its paths, went to the trash. */
function trashedBy(deleted: ReadonlySet<string>): (row: ModelEntry) => boolean {
  return (row) => deleted.has(row.primaryPath) || row.allPaths.some((p) => deleted.has(p));
}

/** The log entries a trash action made: new entries holding a path it trashed. */
function newEntryIds(
  entries: readonly TrashEntry[],
  before: ReadonlySet<string>,
  deleted: readonly string[],
): string[] {
  const paths = new Set(deleted);
  return entries.filter((e) => !before.has(e.id) && e.originalPaths.some((p) => paths.has(p))).map((e) => e.id);
}

const CLASH = /^Destination would contain multiple items named (.+)$/;

function lastComponent(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

/**
 * A move refused because two items would get the same name: the message
 * with the rows whose files have that name, so the user knows which to
 * move apart.
 */
export function explainClash(error: string, rows: readonly ModelEntry[], advice = true): string {
  const match = CLASH.exec(error);
  if (!match) return error;
  const name = match[1]!;
  const clashing = rows.filter((r) => r.allPaths.some((p) => lastComponent(p) === name));
  if (clashing.length === 0) return error;
  const named = clashing.map((r) => `${r.name} (${shortenHome(r.primaryPath)})`).join(', ');
  return advice ? `${error}: ${named}. Move them one at a time, or to different folders.` : `${error}: ${named}.`;
}

export type Store = ReturnType<typeof createStore>;
export type Actions = Store['actions'];

export function createStore(options: StoreOptions = {}) {
  const userAgent = options.userAgent ?? (typeof navigator !== 'undefined' ? navigator.userAgent : '');
  const now = options.now ?? (() => new Date());
  const clock = options.clock ?? (() => Date.now());
  const words: PlatformWords = platformWords(userAgent);
  const select = createSelectors();
  const listeners = new Set<() => void>();
  let state: AppState = initialState();
  let toastSeq = 0;
  let confirmSeq = 0;
  let confirmAnswer: ((ok: boolean) => void) | null = null;
  let armTimer: ReturnType<typeof setTimeout> | null = null;
  let running: Running<unknown> | null = null;
  // Ids removed while a scan was under way: its result must not bring them back.
  let removedDuringScan: Set<string> | null = null;
  let lastScanLoose = false;
  let rescanWanted = false;
  let wasteSeq = 0;
  let duplicatesSeq = 0;
  // The duplicate search under way, and the scan setting its groups come from.
  let finding: Running<unknown> | null = null;
  let duplicatesLoose = false;
  // Linking under way; a search asked for meanwhile runs after it.
  let linking: Running<unknown> | null = null;
  let duplicatesWanted: boolean | null = null;

  const getState = (): AppState => state;
  const derived = (): Derived => select(state);

  function update(change: (s: AppState) => Partial<AppState>): void {
    state = { ...state, ...change(state) };
    for (const l of [...listeners]) l();
  }

  function subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  function showToast(
    message: string,
    type: ToastType = 'success',
    extra: { action?: ToastAction; sticky?: boolean } = {},
  ): void {
    toastSeq += 1;
    // A failure stays until the user has read it.
    const sticky = extra.sticky ?? type === 'error';
    const toast = { message, type, seq: toastSeq, sticky, ...(extra.action ? { action: extra.action } : {}) };
    update(() => ({ toast }));
  }

  // Runs one user action; whatever it throws is shown as an error toast.
  async function withErrorToast(action: () => Promise<void>): Promise<void> {
    try {
      await action();
    } catch (reason) {
      showToast(errorText(reason), 'error');
    }
  }

  // Marks a row or entry busy for the length of an action; a second click on
  // it meanwhile does nothing.
  async function once(key: string, action: () => Promise<void>): Promise<void> {
    if (state.pendingIds.has(key)) return;
    update((s) => ({ pendingIds: withIds(s.pendingIds, [key]) }));
    try {
      await action();
    } finally {
      update((s) => ({ pendingIds: withoutIds(s.pendingIds, [key]) }));
    }
  }

  function dropModels(ids: readonly string[]): void {
    if (ids.length === 0) return;
    if (removedDuringScan) for (const id of ids) removedDuringScan.add(id);
    update((s) => ({ scanResult: removeModels(s.scanResult, ids), selectedIds: withoutIds(s.selectedIds, ids) }));
  }

  function disarm(): void {
    if (armTimer !== null) clearTimeout(armTimer);
    armTimer = null;
    if (state.armed) update(() => ({ armed: null }));
  }

  // The first click on a two-click button arms it; true when this click acts.
  function confirmSecondClick(key: string): boolean {
    const answer = secondClick(state.armed, key, clock(), CLICK_GUARD_MS);
    if (answer === 'ignore') return false;
    if (answer === 'arm') {
      disarm();
      update(() => ({ armed: { key, at: clock() } }));
      armTimer = setTimeout(disarm, ARM_TIMEOUT_MS);
      return false;
    }
    disarm();
    return true;
  }

  function ask(request: Omit<ConfirmRequest, 'seq' | 'at'>): Promise<boolean> {
    if (confirmAnswer) confirmAnswer(false);
    confirmSeq += 1;
    update(() => ({ confirm: { ...request, seq: confirmSeq, at: clock() } }));
    return new Promise((resolve) => {
      confirmAnswer = resolve;
    });
  }

  // Refreshes after start-up and after actions stay silent on failure: the
  // list shown before is still the best we know. An unreadable restore log is
  // the exception: it is shown in the Trash view with the way out.
  async function refreshTrash(): Promise<void> {
    try {
      const entries = await ipc.scanTrash();
      if (Array.isArray(entries)) {
        const ids = new Set(entries.map((e) => e.id));
        update((s) => ({
          trashEntries: entries,
          trashLogError: null,
          trashSelectedIds: new Set([...s.trashSelectedIds].filter((id) => ids.has(id))),
        }));
      }
    } catch (reason) {
      const text = errorText(reason);
      if (text.startsWith(UNREADABLE_LOG)) {
        update(() => ({ trashEntries: [], trashSelectedIds: new Set(), trashLogError: text }));
      }
      /* otherwise keep the entries we have */
    }
  }

  // The move log, newest first; the Moved view closes once it is empty.
  async function refreshMoved(): Promise<void> {
    try {
      const entries = await ipc.getMoveLog();
      if (Array.isArray(entries)) {
        update((s) => ({
          movedEntries: entries,
          ...(entries.length === 0 && s.activeTab === 'moved' ? { activeTab: 'all' as const } : {}),
        }));
      }
    } catch {
      /* keep the entries we have */
    }
  }

  // The switches as the user left them last time; the defaults when unknown.
  async function loadPreferences(): Promise<void> {
    try {
      const prefs = await ipc.getPreferences();
      if (prefs && typeof prefs.includeLoose === 'boolean') update(() => ({ includeLoose: prefs.includeLoose }));
    } catch {
      /* keep the defaults */
    }
  }

  async function refreshCustomPaths(): Promise<void> {
    try {
      const paths = await ipc.getCustomPaths();
      if (Array.isArray(paths)) update(() => ({ customPaths: paths }));
    } catch {
      /* keep the folders we have */
    }
  }

  async function checkForUpdate(): Promise<void> {
    try {
      const info = await ipc.checkUpdate();
      if (info && typeof info.version === 'string' && isNewerVersion(info.version, APP_VERSION)) {
        update(() => ({ update: info }));
      }
    } catch {
      /* no banner when the check fails */
    }
  }

  // One scan; `background` keeps the table in place (a rescan the page
  // started itself, after models came back from the trash).
  async function runScan(includeLoose: boolean, background: boolean): Promise<void> {
    removedDuringScan = new Set();
    update(() => (background ? { refreshing: true } : { scanning: true, scanError: null }));
    try {
      const result = await ipc.scanAllWithProgress(includeLoose, (folders, _total, scanner) => {
        update(() => ({ scanProgress: { folders, scanner: scanner ?? null } }));
      }).result;
      if (!isScanResult(result)) throw 'The scan returned an unreadable result';
      const removed = removedDuringScan;
      lastScanLoose = includeLoose;
      update((s) => ({
        scanResult: removed.size === 0 ? result : removeModels(result, [...removed]),
        scanSeq: s.scanSeq + 1,
        scanError: null,
      }));
      warmSoon();
      void refreshWaste(includeLoose);
      void refreshDuplicates(includeLoose);
    } catch (reason) {
      update(() => ({ scanError: errorText(reason) }));
    } finally {
      removedDuringScan = null;
      update(() => (background ? { refreshing: false, scanProgress: null } : { scanning: false, scanProgress: null }));
    }
    if (rescanWanted) {
      rescanWanted = false;
      await rescanInBackground();
    }
  }

  // The space wasted inside the stores, looked for after each scan without
  // holding it up. Only the latest answer counts; a failure shows no waste.
  async function refreshWaste(includeLoose: boolean): Promise<void> {
    wasteSeq += 1;
    const seq = wasteSeq;
    let waste: ReadonlyMap<string, WasteSummary>;
    try {
      waste = groupWaste(await ipc.findStoreWaste(includeLoose));
    } catch {
      waste = new Map();
    }
    if (seq === wasteSeq) update(() => ({ waste }));
  }

  // Identical model files in several stores, looked for after each scan in
  // the background; hashing them may take a while, so it shows its progress
  // and can be stopped (the core keeps the hashes it finished). Only the
  // latest search counts; a newer one stops the one before.
  async function refreshDuplicates(includeLoose: boolean): Promise<void> {
    if (linking) {
      duplicatesWanted = includeLoose;
      return;
    }
    duplicatesSeq += 1;
    const seq = duplicatesSeq;
    finding?.cancel();
    const call = ipc.findDuplicates(includeLoose, (done, total, current) => {
      if (seq !== duplicatesSeq) return;
      update((s) => ({
        hashing: {
          label: 'Hashing',
          done,
          total,
          current: current ?? s.hashing?.current ?? null,
          cancelling: s.hashing?.cancelling ?? false,
        },
      }));
    });
    finding = call as Running<unknown>;
    let groups: DuplicateGroup[] = [];
    let stopped = false;
    try {
      groups = readGroups(await call.result);
    } catch {
      stopped = state.hashing?.cancelling === true;
    }
    if (seq !== duplicatesSeq) return;
    finding = null;
    duplicatesLoose = includeLoose;
    update((s) => ({
      duplicates: groups,
      hashing: null,
      duplicatesOpen: s.duplicatesOpen && winnable(groups).length > 0,
    }));
    if (stopped) showToast('Stopped hashing · the files hashed so far are remembered for the next scan', 'info');
  }

  // Links the copies of the given groups after asking, with progress, then scans again.
  async function linkGroups(chosen: readonly DuplicateGroup[]): Promise<void> {
    if (chosen.length === 0 || state.working || state.hashing) return;
    const ok = await ask({ ...linkQuestion(chosen), confirmLabel: 'Link copies', danger: false });
    if (!ok || state.working || state.hashing) return;
    const keys = chosen.map((g) => `dup:${g.sha256}`);
    update((s) => ({
      working: true,
      pendingIds: withIds(s.pendingIds, keys),
      hashing: { label: 'Checking and linking', done: 0, total: 0, current: null, cancelling: false },
    }));
    let linked = false;
    try {
      const call = ipc.linkDuplicates(
        chosen.map((g) => g.sha256),
        duplicatesLoose,
        (done, total, current) => {
          update((s) => ({
            hashing: s.hashing ? { ...s.hashing, done, total, current: current ?? s.hashing.current } : null,
          }));
        },
      );
      linking = call as Running<unknown>;
      const result = await call.result;
      // A stopped run answers what it linked before the stop: the totals
      // are found again all the same.
      const stopped = result?.cancelled === true;
      linked = stopped || (Array.isArray(result?.linked) && result.linked.length > 0);
      const outcome = linkOutcome(result);
      if (stopped) showToast(`Stopped linking · ${outcome.text}`, 'info');
      else showToast(outcome.text, outcome.failed ? 'error' : 'success');
    } catch (reason) {
      showToast(errorText(reason), 'error');
    } finally {
      linking = null;
      update((s) => ({ working: false, hashing: null, pendingIds: withoutIds(s.pendingIds, keys) }));
    }
    const wanted = duplicatesWanted;
    duplicatesWanted = null;
    // The linked copies now share their data: the totals are found again.
    if (linked) await rescanInBackground();
    else if (wanted !== null) await refreshDuplicates(wanted);
  }

  // Sorting by name compares with the user's collation, which is slow for
  // a large scan: its order is worked out while the user reads the result,
  // not when the header is clicked.
  function warmSoon(): void {
    if (typeof window === 'undefined') return;
    const seq = state.scanSeq;
    setTimeout(() => {
      if (state.scanSeq === seq) select.warm(state);
    }, 300);
  }

  /** Scans again without hiding the table, so restored models come back. */
  async function rescanInBackground(): Promise<void> {
    if (!state.scanResult) return;
    if (state.scanning || state.refreshing) {
      rescanWanted = true;
      return;
    }
    await runScan(lastScanLoose, true);
  }

  // Runs a bulk command with the progress bar and Cancel.
  async function bulk<T>(label: string, total: number, start: (onProgress: ipc.ProgressListener) => Running<T>) {
    update(() => ({ working: true, progress: { label, done: 0, total, cancelling: false } }));
    const call = start((done, all) => {
      update((s) => (s.progress ? { progress: { ...s.progress, done, total: all } } : {}));
    });
    running = call as Running<unknown>;
    try {
      return await call.result;
    } finally {
      running = null;
      update(() => ({ working: false, progress: null }));
    }
  }

  async function restoreEntries(entryIds: string[], what: 'model' | 'item'): Promise<void> {
    if (entryIds.length === 0 || state.working) return;
    let outcome: BulkEntryResult;
    try {
      outcome = await bulk(`Restoring from ${words.trashWord}`, entryIds.length, (onProgress) =>
        ipc.restoreManyFromTrash(entryIds, onProgress),
      );
    } catch (reason) {
      showToast(errorText(reason), 'error');
      return;
    }
    const done = Array.isArray(outcome?.done) ? outcome.done : [];
    const failed = Array.isArray(outcome?.failed) ? outcome.failed : [];
    update((s) => ({ trashSelectedIds: withoutIds(s.trashSelectedIds, done) }));
    if (failed.length > 0) {
      const first = failed[0]!.error;
      const head = done.length > 0 ? `Restored ${done.length} of ${entryIds.length}. ` : '';
      showToast(`${head}${plural(failed.length, what)} could not be restored: ${first}`, 'error');
    } else if (done.length < entryIds.length) {
      showToast(`Stopped: restored ${done.length} of ${entryIds.length}`, 'info');
    } else {
      showToast(done.length === 1 ? 'Restored successfully' : `Restored ${plural(done.length, what)}`);
    }
    await refreshTrash();
    if (done.length > 0) await rescanInBackground();
  }

  async function deleteEntries(entryIds: string[], emptying: boolean): Promise<void> {
    if (entryIds.length === 0 || state.working) return;
    const byId = new Map(state.trashEntries.map((e) => [e.id, e]));
    let outcome: BulkEntryResult;
    try {
      outcome = await bulk('Deleting for good', entryIds.length, (onProgress) =>
        ipc.deleteManyPermanently(entryIds, onProgress),
      );
    } catch (reason) {
      showToast(errorText(reason), 'error');
      return;
    }
    const done = Array.isArray(outcome?.done) ? outcome.done : [];
    const failed = Array.isArray(outcome?.failed) ? outcome.failed : [];
    let freed = 0;
    for (const id of done) {
      const e = byId.get(id);
      if (e) freed += diskBytesOf(e);
    }
    update((s) => ({ trashSelectedIds: withoutIds(s.trashSelectedIds, done) }));
    if (failed.length > 0) {
      const head =
        done.length > 0 ? `Deleted ${done.length} of ${entryIds.length} · freed ${formatBytes(freed)}. ` : '';
      showToast(`${head}${plural(failed.length, 'item')} could not be deleted: ${failed[0]!.error}`, 'error');
    } else if (done.length < entryIds.length) {
      showToast(`Stopped: deleted ${done.length} of ${entryIds.length} · freed ${formatBytes(freed)}`, 'info');
    } else if (emptying) {
      showToast(`Emptied Corvane's ${words.trashWord.toLowerCase()} items · freed ${formatBytes(freed)}`);
    } else {
      showToast(`Deleted ${plural(done.length, 'item')} permanently · freed ${formatBytes(freed)}`);
    }
    await refreshTrash();
  }

  function undoAction(entryIds: string[]): ToastAction | undefined {
    if (entryIds.length === 0) return undefined;
    return {
      label: 'Undo',
      run: () => {
        update(() => ({ toast: null }));
        void restoreEntries(entryIds, 'model');
      },
    };
  }

  const actions = {
    /** Loads what the page shows before any scan; never scans by itself. */
    async init(): Promise<void> {
      await Promise.all([loadPreferences(), refreshTrash(), refreshMoved(), refreshCustomPaths(), checkForUpdate()]);
    },

    refreshTrash,
    refreshMoved,

    /** The user's answer to an unreadable restore log: keep it aside, start a new one. */
    async setAsideTrashLog(): Promise<void> {
      if (state.working) return;
      try {
        const kept = await ipc.setAsideTrashLog();
        update(() => ({ trashLogError: null }));
        showToast(`The old restore log was kept as ${kept?.keptAs ?? 'a copy'}; a new one starts now`);
      } catch (reason) {
        showToast(errorText(reason), 'error');
      }
      await refreshTrash();
    },
    refreshCustomPaths,
    checkForUpdate,
    rescanInBackground,
    showToast,

    dismissToast(): void {
      update(() => ({ toast: null }));
    },

    async scan(): Promise<void> {
      if (state.scanning) return;
      if (state.refreshing) {
        // The user's scan takes over from the page's own.
        rescanWanted = false;
      }
      await runScan(state.includeLoose, false);
    },

    toggleLoose(): void {
      update((s) => ({ includeLoose: !s.includeLoose }));
      // Remembering is a convenience: the switch works for this run either way.
      ipc.setPreferences({ includeLoose: state.includeLoose }).catch(() => undefined);
    },

    setTab(tab: ViewKey): void {
      disarm();
      update(() => ({ activeTab: tab, selectedIds: new Set(), trashSelectedIds: new Set(), problemsOpen: false }));
    },

    setFilter(text: string): void {
      update(() => ({ filterText: text, selectedIds: new Set(), trashSelectedIds: new Set() }));
    },

    sort(field: SortField): void {
      update((s) => {
        const next = nextSort(s.sortField, s.sortDir, field);
        return { sortField: next.field, sortDir: next.dir };
      });
    },

    toggleOne(id: string): void {
      update((s) => {
        if (s.selectedIds instanceof EveryRow) return { selectedIds: s.selectedIds.toggled(id) };
        const next = new Set(s.selectedIds);
        if (!next.delete(id)) next.add(id);
        return { selectedIds: next };
      });
    },

    toggleAll(ids: readonly string[]): void {
      update((s) => ({ selectedIds: s.selectedIds.size === ids.length ? new Set() : new Set(ids) }));
    },

    /** The header checkbox: every row in view, or none when every one already is. */
    toggleVisible(): void {
      const d = derived();
      if (d.allSelected || d.visibleRows.length === 0) {
        update(() => ({ selectedIds: new Set() }));
        return;
      }
      const tab = state.activeTab === 'trash' || state.activeTab === 'moved' ? 'all' : state.activeTab;
      update(() => ({ selectedIds: EveryRow.of(d.visibleRows, { rows: d.rows, tab, text: state.filterText }) }));
    },

    clearSelection(): void {
      update(() => ({ selectedIds: new Set() }));
    },

    removeIds(ids: readonly string[]): void {
      update((s) => ({ selectedIds: withoutIds(s.selectedIds, ids) }));
    },

    toggleTrashOne(entryId: string): void {
      update((s) => {
        const next = new Set(s.trashSelectedIds);
        if (!next.delete(entryId)) next.add(entryId);
        return { trashSelectedIds: next };
      });
    },

    toggleTrashAll(entryIds: readonly string[]): void {
      update((s) => ({
        trashSelectedIds: s.trashSelectedIds.size === entryIds.length ? new Set() : new Set(entryIds),
      }));
    },

    /** A button that waits for its second click goes back to normal. */
    disarm,

    answerConfirm(ok: boolean): void {
      const c = state.confirm;
      if (!c) return;
      // The second click of the double-click that opened the question is no answer.
      if (ok && clock() - c.at < CLICK_GUARD_MS) return;
      const answer = confirmAnswer;
      confirmAnswer = null;
      update(() => ({ confirm: null }));
      answer?.(ok);
    },

    /** Escape: answers an open question with no, closes the problem list, clears the filter, or dismisses the toast. */
    escape(): void {
      if (state.confirm) actions.answerConfirm(false);
      else if (state.problemsOpen) update(() => ({ problemsOpen: false }));
      else if (state.duplicatesOpen) update(() => ({ duplicatesOpen: false }));
      else if (state.armed) disarm();
      else if (state.filterText !== '') actions.setFilter('');
      else if (state.toast) update(() => ({ toast: null }));
    },

    toggleProblems(): void {
      update((s) => ({ problemsOpen: !s.problemsOpen }));
    },

    closeProblems(): void {
      if (state.problemsOpen) update(() => ({ problemsOpen: false }));
    },

    /** Trashes one row; a Risky row asks with a second click first. */
    trashOne(row: DisplayRow): Promise<void> {
      if (row.inTrash) return Promise.resolve();
      if (isRisky(row) && !confirmSecondClick(`trash:${row.id}`)) return Promise.resolve();
      return once(row.id, () =>
        withErrorToast(async () => {
          const before = new Set(state.trashEntries.map((e) => e.id));
          const result = await ipc.moveToTrash(row);
          const deleted = Array.isArray(result?.deletedPaths) ? result.deletedPaths : [];
          if (result?.success || deleted.length > 0) {
            dropModels([row.id]);
            await refreshTrash();
            const undo = undoAction(newEntryIds(state.trashEntries, before, deleted));
            if (result.success || !result.error) {
              showToast(`Moved ${row.name} to ${words.trashWord}${freedOnVolumes(result.volumes)}`, 'success', {
                action: undo,
              });
            } else {
              // Some of the model's files went to the trash and some did not: say so.
              showToast(result.error, 'error', { action: undo });
            }
          } else if (result?.error) {
            showToast(result.error, 'error');
          }
        }),
      );
    },

    async trashSelected(): Promise<void> {
      const rows = derived().selectedRows;
      if (rows.length === 0 || state.working) return;
      const bytes = rows.reduce((sum, r) => sum + r.reclaimableBytes, 0);
      if (bulkTrashNeedsConfirm(rows)) {
        const risky = rows.filter(isRisky);
        const details: string[] = [];
        if (risky.length > 0) {
          const names = risky
            .slice(0, 3)
            .map((r) => r.name)
            .join(', ');
          const more = risky.length > 3 ? ` and ${risky.length - 3} more` : '';
          details.push(
            `${risky.length} of them ${risky.length === 1 ? 'is' : 'are'} marked Risky (${names}${more}): ` +
              'the program that owns them may be running or still need them.',
          );
        }
        const ok = await ask({
          title: `Move ${plural(rows.length)} to ${words.trashWord}?`,
          message: `${formatBytes(bytes)} goes to the ${words.trashWord.toLowerCase()}; it stays on disk until you empty it, and you can restore it until then.`,
          details,
          confirmLabel: `Move to ${words.trashWord}`,
          danger: risky.length > 0,
        });
        if (!ok) return;
      }
      // The selection may have changed while the question was open.
      const asked = new Set(rows);
      const chosen = derived().selectedRows.filter((r) => asked.has(r));
      if (chosen.length === 0 || state.working) return;
      const ids = chosen.map((r) => r.id);
      const includeLoose = state.includeLoose || chosen.some((r) => r.source === 'Loose');
      try {
        const result = await bulk(`Moving to ${words.trashWord}`, chosen.length, (onProgress) =>
          ipc.moveModelsToTrash(ids, includeLoose, onProgress),
        );
        const deleted = new Set(Array.isArray(result?.deletedPaths) ? result.deletedPaths : []);
        const trashed = chosen.filter(trashedBy(deleted));
        const trashedIds = trashed.map((r) => r.id);
        dropModels(trashedIds);
        update((s) => ({ selectedIds: withoutIds(s.selectedIds, ids) }));
        const entryIds = Array.isArray(result?.entryIds) ? result.entryIds : [];
        const undo = undoAction(entryIds);
        const movedBytes = formatBytes(trashed.reduce((sum, r) => sum + r.reclaimableBytes, 0));
        const n = chosen.length;
        const k = trashed.length;
        if (result?.error) {
          const head = k > 0 ? `Moved ${k} of ${n} models (${movedBytes}) to ${words.trashWord}. ` : '';
          showToast(`${head}${result.error}`, 'error', { action: undo });
        } else if (k < n) {
          showToast(`Stopped: moved ${k} of ${n} models (${movedBytes}) to ${words.trashWord}`, 'info', {
            action: undo,
          });
        } else {
          showToast(
            `Moved ${plural(n)} (${movedBytes}) to ${words.trashWord}${freedOnVolumes(result?.volumes)}`,
            'success',
            {
              action: undo,
            },
          );
        }
      } catch (reason) {
        showToast(errorText(reason), 'error');
      }
      await refreshTrash();
    },

    /** Opens or closes the list of identical model files. */
    toggleDuplicates(): void {
      update((s) => ({ duplicatesOpen: !s.duplicatesOpen && winnable(s.duplicates).length > 0 }));
    },

    closeDuplicates(): void {
      if (state.duplicatesOpen) update(() => ({ duplicatesOpen: false }));
    },

    /** Stops the hashing under way; the hashes finished so far are kept. */
    cancelHashing(): void {
      const call = linking ?? finding;
      if (!call || !state.hashing || state.hashing.cancelling) return;
      update((s) => (s.hashing ? { hashing: { ...s.hashing, cancelling: true } } : {}));
      call.cancel();
    },

    /** Links the copies of one group, after asking. */
    linkDuplicates(sha256: string): Promise<void> {
      return linkGroups(winnable(state.duplicates).filter((g) => g.sha256 === sha256));
    },

    /** Links the copies of every group with space to win, after asking. */
    linkAllDuplicates(): Promise<void> {
      return linkGroups(winnable(state.duplicates));
    },

    /** Asks the bulk action under way to stop after its current item. */
    cancelBulk(): void {
      if (!running || !state.progress || state.progress.cancelling) return;
      update((s) => (s.progress ? { progress: { ...s.progress, cancelling: true } } : {}));
      running.cancel();
    },

    async restore(entryId: string): Promise<void> {
      let restored = false;
      await once(`entry:${entryId}`, () =>
        withErrorToast(async () => {
          await ipc.restoreFromTrash(entryId);
          restored = true;
          update((s) => ({ trashSelectedIds: withoutIds(s.trashSelectedIds, [entryId]) }));
          showToast('Restored successfully');
          await refreshTrash();
        }),
      );
      // The model is back on disk: scan again so its row and totals return.
      if (restored) await rescanInBackground();
    },

    /** Deletes one entry for good: the first click arms the button, the second deletes. */
    deleteForever(entryId: string): Promise<void> {
      if (!confirmSecondClick(`forever:${entryId}`)) return Promise.resolve();
      const entry = state.trashEntries.find((e) => e.id === entryId);
      return once(`entry:${entryId}`, () =>
        withErrorToast(async () => {
          await ipc.deletePermanently(entryId);
          update((s) => ({ trashSelectedIds: withoutIds(s.trashSelectedIds, [entryId]) }));
          showToast(entry ? `Deleted permanently · freed ${formatBytes(diskBytesOf(entry))}` : 'Deleted permanently');
          await refreshTrash();
        }),
      );
    },

    /** Puts the Trash view's selected entries back. */
    async restoreSelected(): Promise<void> {
      const ids = derived().selectedTrashRows.map((r) => r.trashEntryId!);
      await restoreEntries(ids, 'item');
    },

    /** Deletes the Trash view's selected entries for good, after asking. */
    async deleteSelectedForever(): Promise<void> {
      const rows = derived().selectedTrashRows;
      if (rows.length === 0 || state.working) return;
      const byId = new Map(state.trashEntries.map((e) => [e.id, e]));
      const bytes = rows.reduce((sum, r) => sum + diskBytesOf(byId.get(r.trashEntryId!) ?? r), 0);
      const ok = await ask({
        title: `Delete ${plural(rows.length, 'item')} forever?`,
        message: `This frees ${formatBytes(bytes)} on disk and cannot be undone.`,
        details: [],
        confirmLabel: 'Delete forever',
        danger: true,
      });
      if (!ok) return;
      await deleteEntries(
        rows.map((r) => r.trashEntryId!),
        false,
      );
    },

    /** Deletes every entry of Corvane's trash for good, after asking. */
    async emptyTrash(): Promise<void> {
      const entries = state.trashEntries;
      if (entries.length === 0 || state.working) return;
      const bytes = entries.reduce((sum, e) => sum + diskBytesOf(e), 0);
      const ok = await ask({
        title: `Empty Corvane's ${words.trashWord.toLowerCase()} items?`,
        message: `${plural(entries.length, 'item')} (${formatBytes(bytes)} on disk) will be deleted for good. This cannot be undone.`,
        details: [`Other items in the desktop ${words.trashWord.toLowerCase()} are not touched.`],
        confirmLabel: 'Empty',
        danger: true,
      });
      if (!ok) return;
      await deleteEntries(
        entries.map((e) => e.id),
        true,
      );
    },

    addCustomFolder(): Promise<void> {
      return withErrorToast(async () => {
        const folder = await ipc.pickFolder();
        if (!folder) return;
        await ipc.addCustomPath(folder);
        await refreshCustomPaths();
        showToast('Added folder — click Scan to find models inside', 'info');
      });
    },

    removeCustomFolder(path: string): Promise<void> {
      return withErrorToast(async () => {
        await ipc.removeCustomPath(path);
        await refreshCustomPaths();
      });
    },

    async moveSelected(): Promise<void> {
      if (derived().selectedRows.length === 0 || state.working) return;
      let startedWork = false;
      try {
        await withErrorToast(async () => {
          const folder = await ipc.pickMoveDestinationFolder();
          if (!folder) return;
          // The selection may have changed while the picker was open.
          const rows = derived().selectedRows;
          const ids = rows.map((r) => r.id);
          if (ids.length === 0) return;
          startedWork = true;
          update(() => ({ working: true }));
          let result = await ipc.moveModelsToExternal(folder, ids, state.includeLoose);
          // Files of several rows share a name: offer to keep each row in a folder of its own.
          if (!result?.success && CLASH.test(result?.error ?? '')) {
            update(() => ({ working: false }));
            const apart = await ask({
              title: 'Keep each model in its own folder?',
              message: explainClash(result!.error!, rows, false),
              details: [`Each goes into a folder named after it in ${shortenHome(folder)}.`],
              confirmLabel: 'Move into folders',
              danger: false,
            });
            if (apart) {
              update(() => ({ working: true }));
              result = await ipc.moveModelsApart(folder, ids, state.includeLoose);
            }
          }
          await refreshMoved();
          if (result?.success) {
            dropModels(ids);
            update(() => ({ selectedIds: new Set() }));
            showToast(`Moved ${plural(ids.length)} to drive · symlinks left in place`);
          } else {
            showToast(explainClash(result?.error || 'Move failed', rows), 'error');
          }
        });
      } finally {
        if (startedWork) update(() => ({ working: false }));
      }
    },

    moveOne(row: DisplayRow): Promise<void> {
      return once(row.id, () =>
        withErrorToast(async () => {
          const folder = await ipc.pickMoveDestinationFolder();
          if (!folder) return;
          const result = await ipc.moveToExternal(folder, row.id, state.includeLoose);
          await refreshMoved();
          if (result?.success) {
            dropModels([row.id]);
            const suffix = (result.symlinksCreated?.length ?? 0) > 0 ? ' · symlink left in place' : '';
            showToast(`Moved to ${shortenHome(folder)}${suffix}`);
          } else {
            showToast(result?.error || 'Move failed', 'error');
          }
        }),
      );
    },

    /** Moves a logged model back to where it was, after asking, then scans again. */
    async moveBack(entryId: string): Promise<void> {
      const row = movedRows(state.movedEntries).find((r) => r.id === entryId);
      if (!row || state.pendingIds.has(`moved:${entryId}`)) return;
      const ok = await ask({ ...moveBackQuestion(row), confirmLabel: 'Move back', danger: false });
      if (!ok) return;
      let acted = false;
      await once(`moved:${entryId}`, () =>
        withErrorToast(async () => {
          const result = await ipc.moveBack(entryId);
          if (result?.success) {
            acted = true;
            showToast(`Moved ${row.name} back to ${row.oldPlace}`);
          } else {
            acted = (result?.restoredPaths?.length ?? 0) > 0;
            showToast(result?.error || 'Move back failed', 'error');
          }
          await refreshMoved();
        }),
      );
      // The model is at its old place again: scan so its row returns.
      if (acted) await rescanInBackground();
    },

    /** Lists a row's store waste, asks, then moves it to the trash and scans again. */
    async pruneWaste(row: DisplayRow): Promise<void> {
      const summary = state.waste.get(row.id);
      if (!summary || summary.items.length === 0 || state.working) return;
      const ok = await ask({
        title: `Prune ${row.name}?`,
        message: `${wasteText(summary)} goes to the ${words.trashWord.toLowerCase()}; it stays on disk until you empty it, and you can restore it until then.`,
        details: pruneDetails(summary),
        confirmLabel: `Move to ${words.trashWord}`,
        danger: false,
      });
      if (!ok) return;
      const ids = summary.items.map((i) => i.id);
      let acted = false;
      await once(`waste:${row.id}`, () =>
        withErrorToast(async () => {
          const result = await ipc.pruneStoreWaste(ids, state.includeLoose);
          acted = true;
          const entryIds = Array.isArray(result?.entryIds) ? result.entryIds : [];
          const outcome = pruneOutcome(result, ids.length, row.name);
          showToast(outcome.text, outcome.failed ? 'error' : 'success', { action: undoAction(entryIds) });
          await refreshTrash();
        }),
      );
      // The store changed on disk: its row's size and waste are found again.
      if (acted) await rescanInBackground();
    },

    /** The report text of the last scan, with the trash entries and the scan's errors. */
    reportText(): string {
      const d = derived();
      return buildReport({
        rows: d.rows,
        summary: d.summary,
        now: now(),
        site: SITE_URL,
        trashEntries: state.trashEntries,
        errors: state.scanResult?.errors ?? [],
        trashWord: words.trashWord,
      });
    },

    async exportReport(): Promise<void> {
      const content = actions.reportText();
      return withErrorToast(async () => {
        const saved = await ipc.exportReport(content);
        if (!saved || saved.inDesktop) {
          showToast('Report saved to Desktop', 'info');
        } else {
          const why = saved.desktopError ? ` (the Desktop folder could not be used: ${saved.desktopError})` : '';
          showToast(`Report saved to ${shortenHome(saved.path)}${why}`, 'info', { sticky: true });
        }
      });
    },

    /** Shows a file in the file manager; a failure is shown until dismissed. */
    async reveal(path: string): Promise<void> {
      try {
        await ipc.revealInFinder(path);
      } catch (reason) {
        showToast(errorText(reason), 'error');
      }
    },

    /** Puts a path on the clipboard. */
    copyPath(path: string): void {
      if (copyText(path)) showToast('Path copied', 'info');
      else showToast('Cannot copy the path', 'error');
    },
  };

  return { getState, subscribe, derived, words, actions };
}

// The copy command works from the click that chose "Copy path" in every web
// view, where the asynchronous clipboard may ask for a permission the page
// is never given; so the text goes through a hidden field.
function copyText(text: string): boolean {
  if (typeof document === 'undefined') return false;
  const field = document.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.style.position = 'fixed';
  field.style.opacity = '0';
  document.body.appendChild(field);
  field.select();
  let done: boolean;
  try {
    done = document.execCommand('copy');
  } catch {
    done = false;
  }
  field.remove();
  return done;
}
