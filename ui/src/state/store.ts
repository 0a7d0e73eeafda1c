// The application's one store: state, derived values and every user action.
// Actions are sequences of command calls; each state change is applied to
// the latest state, so changes made between awaited calls (as in the bulk
// trash) compose instead of overwriting each other.

import * as ipc from '../ipc';
import { errorText } from '../ipc';
import { formatBytes, shortenHome } from '../lib/format';
import { platformWords, type PlatformWords } from '../lib/platform';
import { buildReport } from '../lib/report';
import { nextSort, removeModel } from '../lib/rows';
import { APP_VERSION, SITE_URL } from '../lib/settings';
import type { DisplayRow, ScanResult, SortField, TabKey, ToastType } from '../lib/types';
import { isNewerVersion } from '../lib/version';
import { createSelectors, type Derived } from './selectors';
import { initialState, type AppState } from './types';

export interface StoreOptions {
  userAgent?: string;
  /** The clock used for the report date; tests pin it. */
  now?: () => Date;
}

function withoutIds(ids: ReadonlySet<string>, remove: Iterable<string>): ReadonlySet<string> {
  const next = new Set(ids);
  let changed = false;
  for (const id of remove) changed = next.delete(id) || changed;
  return changed ? next : ids;
}

function plural(n: number): string {
  return n === 1 ? '' : 's';
}

function isScanResult(value: unknown): value is ScanResult {
  const r = value as ScanResult | null;
  return !!r && typeof r === 'object' && Array.isArray(r.models) && !!r.summary && typeof r.summary === 'object';
}

export type Store = ReturnType<typeof createStore>;
export type Actions = Store['actions'];

export function createStore(options: StoreOptions = {}) {
  const userAgent = options.userAgent ?? (typeof navigator !== 'undefined' ? navigator.userAgent : '');
  const now = options.now ?? (() => new Date());
  const words: PlatformWords = platformWords(userAgent);
  const select = createSelectors();
  const listeners = new Set<() => void>();
  let state: AppState = initialState();
  let toastSeq = 0;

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

  function showToast(message: string, type: ToastType = 'success'): void {
    toastSeq += 1;
    const toast = { message, type, seq: toastSeq };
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

  function dropModel(id: string): void {
    update((s) => ({ scanResult: removeModel(s.scanResult, id), selectedIds: withoutIds(s.selectedIds, [id]) }));
  }

  // Refreshes after start-up and after actions stay silent on failure: the
  // list shown before is still the best we know.
  async function refreshTrash(): Promise<void> {
    try {
      const entries = await ipc.scanTrash();
      if (Array.isArray(entries)) update(() => ({ trashEntries: entries }));
    } catch {
      /* keep the entries we have */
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

  const actions = {
    /** Loads what the page shows before any scan; never scans by itself. */
    async init(): Promise<void> {
      await Promise.all([refreshTrash(), refreshCustomPaths(), checkForUpdate()]);
    },

    refreshTrash,
    refreshCustomPaths,
    checkForUpdate,
    showToast,

    dismissToast(): void {
      update(() => ({ toast: null }));
    },

    async scan(): Promise<void> {
      if (state.scanning) return;
      update(() => ({ scanning: true, scanError: null }));
      try {
        const result = await ipc.scanAll(state.includeLoose);
        if (!isScanResult(result)) throw 'The scan returned an unreadable result';
        update(() => ({ scanResult: result }));
      } catch (reason) {
        update(() => ({ scanError: errorText(reason) }));
      } finally {
        update(() => ({ scanning: false }));
      }
    },

    toggleLoose(): void {
      update((s) => ({ includeLoose: !s.includeLoose }));
    },

    setTab(tab: TabKey): void {
      update(() => ({ activeTab: tab, selectedIds: new Set() }));
    },

    setFilter(text: string): void {
      update(() => ({ filterText: text, selectedIds: new Set() }));
    },

    sort(field: SortField): void {
      update((s) => {
        const next = nextSort(s.sortField, s.sortDir, field);
        return { sortField: next.field, sortDir: next.dir };
      });
    },

    toggleOne(id: string): void {
      update((s) => {
        const next = new Set(s.selectedIds);
        if (!next.delete(id)) next.add(id);
        return { selectedIds: next };
      });
    },

    toggleAll(ids: readonly string[]): void {
      update((s) => ({ selectedIds: s.selectedIds.size === ids.length ? new Set() : new Set(ids) }));
    },

    clearSelection(): void {
      update(() => ({ selectedIds: new Set() }));
    },

    removeIds(ids: readonly string[]): void {
      update((s) => ({ selectedIds: withoutIds(s.selectedIds, ids) }));
    },

    trashOne(row: DisplayRow): Promise<void> {
      return withErrorToast(async () => {
        const result = await ipc.moveToTrash(row);
        const trashed = (result?.deletedPaths?.length ?? 0) > 0;
        if (result?.success || trashed) {
          dropModel(row.id);
          if (result.success || !result.error) {
            showToast(`Moved to ${words.trashWord} · freed ${formatBytes(row.reclaimableBytes)}`);
          } else {
            // Part of the model went to the trash and part did not: say so
            // rather than claim the space was freed.
            showToast(result.error, 'error');
          }
          await refreshTrash();
        } else if (result?.error) {
          showToast(result.error, 'error');
        }
      });
    },

    async trashSelected(): Promise<void> {
      const rows = derived().selectedRows;
      if (rows.length === 0 || state.working) return;
      update(() => ({ working: true }));
      const ids = rows.map((r) => r.id);
      const bytes = rows.reduce((sum, r) => sum + r.reclaimableBytes, 0);
      try {
        for (const row of rows) {
          try {
            const result = await ipc.moveToTrash(row);
            if (result?.success || (result?.deletedPaths?.length ?? 0) > 0) {
              update((s) => ({ scanResult: removeModel(s.scanResult, row.id) }));
            }
          } catch {
            /* the remaining rows are still tried */
          }
        }
      } finally {
        update((s) => ({ selectedIds: withoutIds(s.selectedIds, ids) }));
        update(() => ({ selectedIds: new Set(), working: false }));
      }
      const n = rows.length;
      showToast(`Moved ${n} model${plural(n)} to ${words.trashWord} · freed ${formatBytes(bytes)}`);
      await refreshTrash();
    },

    restore(entryId: string): Promise<void> {
      return withErrorToast(async () => {
        await ipc.restoreFromTrash(entryId);
        showToast('Restored successfully');
        await refreshTrash();
      });
    },

    deleteForever(entryId: string): Promise<void> {
      return withErrorToast(async () => {
        await ipc.deletePermanently(entryId);
        showToast('Deleted permanently');
        await refreshTrash();
      });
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
          const ids = derived().selectedRows.map((r) => r.id);
          if (ids.length === 0) return;
          startedWork = true;
          update(() => ({ working: true }));
          const result = await ipc.moveModelsToExternal(folder, ids, state.includeLoose);
          if (result?.success) {
            for (const id of ids) update((s) => ({ scanResult: removeModel(s.scanResult, id) }));
            update((s) => ({ selectedIds: withoutIds(s.selectedIds, ids) }));
            update(() => ({ selectedIds: new Set() }));
            showToast(`Moved ${ids.length} model${plural(ids.length)} to drive · symlinks left in place`);
          } else {
            showToast(result?.error || 'Move failed', 'error');
          }
        });
      } finally {
        if (startedWork) update(() => ({ working: false }));
      }
    },

    moveOne(row: DisplayRow): Promise<void> {
      return withErrorToast(async () => {
        const folder = await ipc.pickMoveDestinationFolder();
        if (!folder) return;
        const result = await ipc.moveToExternal(folder, row.id, state.includeLoose);
        if (result?.success) {
          dropModel(row.id);
          const suffix = (result.symlinksCreated?.length ?? 0) > 0 ? ' · symlink left in place' : '';
          showToast(`Moved to ${shortenHome(folder)}${suffix}`);
        } else {
          showToast(result?.error || 'Move failed', 'error');
        }
      });
    },

    async exportReport(): Promise<void> {
      const d = derived();
      const content = buildReport({ rows: d.rows, summary: d.summary, now: now(), site: SITE_URL });
      return withErrorToast(async () => {
        await ipc.saveReport(content);
        showToast('Report saved to Desktop', 'info');
      });
    },

    /** Shows a file in the file manager; a failure only reaches the console. */
    async reveal(path: string): Promise<void> {
      try {
        await ipc.revealInFinder(path);
      } catch (reason) {
        console.error(errorText(reason));
      }
    },
  };

  return { getState, subscribe, derived, words, actions };
}
