// Corvane's trash: trashing rows one by one or in bulk (with Undo), the Trash
// view's restore and delete for good, and an unreadable restore log.

import * as ipc from '../../ipc';
import { commandError, ErrorCode, errorText } from '../../ipc';
import { freedBy, freedByEntries, freedClause, freedText } from '../../lib/figures';
import { freedOnVolumes } from '../../lib/format';
import { breaksLinks, bulkTrashNeedsConfirm, isRisky } from '../../lib/gates';
import { brokenLinksWarning } from '../../lib/lastUsed';
import type { BulkEntryResult, DisplayRow, ModelEntry, TrashEntry } from '../../lib/types';
import { TRASH_ROW_PREFIX } from '../../lib/rows';
import { plural, withoutIds, type Kit } from '../kit';
import type { ToastAction } from '../types';
import type { ScanSlice } from './scan';

/** The links a trash question names, one line per record; the rest are counted. */
const LINK_WARNINGS_SHOWN = 3;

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

/** The log entries among these that hold one of the row's paths. */
function entriesOfRow(entries: readonly TrashEntry[], ids: ReadonlySet<string>, row: ModelEntry): string[] {
  const paths = new Set([row.primaryPath, ...row.allPaths]);
  return entries.filter((e) => ids.has(e.id) && e.originalPaths.some((p) => paths.has(p))).map((e) => e.id);
}

/** "2 of them are kept on this disk (pinned): llama3:8b, qwen2:7b". */
export function pinnedWarning(pinned: readonly Pick<DisplayRow, 'name'>[]): string {
  const names = pinned
    .slice(0, 3)
    .map((r) => r.name)
    .join(', ');
  const more = pinned.length > 3 ? ` and ${pinned.length - 3} more` : '';
  const n = pinned.length;
  return `${n} of them ${n === 1 ? 'is' : 'are'} kept on this disk (pinned): ${names}${more}`;
}

/**
 * Single-row trashes clicked one after another, each within this long of
 * the one before, form one action: one toast counts them and its Undo puts
 * them all back.
 */
export const TRASH_BURST_MS = 2000;

interface Burst {
  names: string[];
  entryIds: string[];
  /** Bytes left in the trash by volume, in the order first seen. */
  volumes: Map<string, number>;
  lastClick: number;
  /** Trashes of the burst still under way. */
  pending: number;
  /** The toast that tells of the burst; another toast since ends the burst. */
  toastSeq: number;
}

export type TrashSlice = ReturnType<typeof createTrashSlice>;

export function createTrashSlice(kit: Kit, scan: Pick<ScanSlice, 'dropModels' | 'rescanInBackground'>) {
  const { update, getState, derived, showToast, withErrorToast, once, ask, bulk, words, noteDeparted } = kit;
  const { dropModels, rescanInBackground } = scan;
  let burst: Burst | null = null;

  /** The burst a single-row trash clicked now belongs to: the last one, or a new one. */
  function burstNow(): Burst {
    const now = kit.clock();
    const toastSeq = getState().toast?.seq ?? -1;
    const last = burst;
    const joins =
      last !== null && now - last.lastClick <= TRASH_BURST_MS && (last.pending > 0 || last.toastSeq === toastSeq);
    const current = joins
      ? last
      : { names: [], entryIds: [], volumes: new Map(), lastClick: now, pending: 0, toastSeq: -1 };
    current.lastClick = now;
    burst = current;
    return current;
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
      const failure = commandError(reason);
      if (failure.code === ErrorCode.corrupt) {
        update(() => ({ trashEntries: [], trashSelectedIds: new Set(), trashLogError: failure.message }));
      }
      /* otherwise keep the entries we have */
    }
  }

  /** Puts entries back; the ids of those that came back. */
  async function restoreEntries(entryIds: string[], what: 'model' | 'item'): Promise<string[]> {
    if (entryIds.length === 0 || getState().working) return [];
    let outcome: BulkEntryResult;
    try {
      outcome = await bulk(`Restoring from ${words.trashWord}`, entryIds.length, (onProgress) =>
        ipc.restoreManyFromTrash(entryIds, onProgress),
      );
    } catch (reason) {
      showToast(errorText(reason), 'error');
      return [];
    }
    const done = Array.isArray(outcome?.done) ? outcome.done : [];
    const failed = Array.isArray(outcome?.failed) ? outcome.failed : [];
    update((s) => ({ trashSelectedIds: withoutIds(s.trashSelectedIds, done) }));
    const names = new Map(getState().trashEntries.map((e) => [e.id, e.modelName]));
    noteDeparted(
      done
        .filter((id) => names.has(id))
        .map((id) => [`${TRASH_ROW_PREFIX}${id}`, { text: `${names.get(id)} restored`, entryIds: [] }]),
    );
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
    return done;
  }

  /** Undo: puts the entries of an action back; the placeholders of its rows say so meanwhile. */
  async function undoEntries(entryIds: string[]): Promise<void> {
    if (entryIds.length === 0 || getState().working) return;
    kit.markUndoing(entryIds, true);
    const done = new Set(await restoreEntries(entryIds, 'model'));
    kit.markUndoing(
      entryIds.filter((id) => !done.has(id)),
      false,
    );
  }

  async function deleteEntries(entryIds: string[], emptying: boolean): Promise<void> {
    if (entryIds.length === 0 || getState().working) return;
    const byId = new Map(getState().trashEntries.map((e) => [e.id, e]));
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
    const freed = freedClause(freedByEntries(done.flatMap((id) => byId.get(id) ?? [])));
    update((s) => ({ trashSelectedIds: withoutIds(s.trashSelectedIds, done) }));
    if (failed.length > 0) {
      const head = done.length > 0 ? `Deleted ${done.length} of ${entryIds.length}${freed}. ` : '';
      showToast(`${head}${plural(failed.length, 'item')} could not be deleted: ${failed[0]!.error}`, 'error');
    } else if (done.length < entryIds.length) {
      showToast(`Stopped: deleted ${done.length} of ${entryIds.length}${freed}`, 'info');
    } else if (emptying) {
      showToast(`Emptied Corvane's ${words.trashWord.toLowerCase()} items${freed}`);
    } else {
      showToast(`Deleted ${plural(done.length, 'item')} permanently${freed}`);
    }
    await refreshTrash();
  }

  /** The toast's Undo: puts every log entry of the action back. */
  function undoAction(entryIds: string[]): ToastAction | undefined {
    if (entryIds.length === 0) return undefined;
    return {
      label: 'Undo',
      run: () => {
        update(() => ({ toast: null }));
        void undoEntries(entryIds);
      },
    };
  }

  // Moves rows to the trash in one bulk action; `current` gives the rows
  // (the selection, or the row with the keyboard) and is read again after
  // the question, since they may have changed while it was open.
  async function trashRows(current: () => DisplayRow[]): Promise<void> {
    const rows = current();
    if (rows.length === 0 || getState().working) return;
    // The figure the footer shows for the same rows.
    const figure = freedText(freedBy(rows));
    const pinnedIds = getState().pinnedIds;
    const pinned = rows.filter((r) => pinnedIds.has(r.id));
    if (bulkTrashNeedsConfirm(rows) || pinned.length > 0) {
      const risky = rows.filter(isRisky);
      const details: string[] = [];
      // The user asked for these to stay: the question says so first.
      if (pinned.length > 0) details.push(pinnedWarning(pinned));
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
      // Links into a record stop working once it is gone: each one is named.
      const breaking = rows.flatMap((r) => brokenLinksWarning(r) ?? []);
      details.push(...breaking.slice(0, LINK_WARNINGS_SHOWN));
      if (breaking.length > LINK_WARNINGS_SHOWN)
        details.push(`Links point into ${breaking.length - LINK_WARNINGS_SHOWN} more of them; they will break`);
      const ok = await ask({
        title: `Move ${plural(rows.length)} to ${words.trashWord}?`,
        message: `${figure} goes to the ${words.trashWord.toLowerCase()}: it is freed when you empty it, and you can restore it until then.`,
        details,
        confirmLabel: `Move to ${words.trashWord}`,
        danger: risky.length > 0 || breaking.length > 0,
      });
      if (!ok) return;
    }
    // The rows may have changed while the question was open.
    const asked = new Set(rows);
    const chosen = current().filter((r) => asked.has(r));
    if (chosen.length === 0 || getState().working) return;
    const ids = chosen.map((r) => r.id);
    const includeLoose = getState().includeLoose || chosen.some((r) => r.source === 'Loose');
    let trashedEntries: { rows: DisplayRow[]; ids: ReadonlySet<string>; text: (r: DisplayRow) => string } | null = null;
    try {
      const result = await bulk(`Moving to ${words.trashWord}`, chosen.length, (onProgress) =>
        ipc.moveModelsToTrash(ids, includeLoose, onProgress),
      );
      const deleted = new Set(Array.isArray(result?.deletedPaths) ? result.deletedPaths : []);
      const trashed = chosen.filter(trashedBy(deleted));
      const trashedIds = trashed.map((r) => r.id);
      // A bulk trash is an action of its own.
      burst = null;
      const text = (r: DisplayRow) => `${r.name} moved to ${words.trashWord}`;
      noteDeparted(trashed.map((r) => [r.id, { text: text(r), entryIds: [] }] as const));
      dropModels(trashedIds);
      update((s) => ({ selectedIds: withoutIds(s.selectedIds, ids) }));
      const entryIds = Array.isArray(result?.entryIds) ? result.entryIds : [];
      trashedEntries = { rows: trashed, ids: new Set(entryIds), text };
      const undo = undoAction(entryIds);
      const movedBytes = freedText(freedBy(trashed));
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
    // Each row's placeholder puts back that row's own entries.
    const made = trashedEntries;
    if (made && made.ids.size > 0) {
      const entries = getState().trashEntries;
      noteDeparted(
        made.rows.map((r): [string, { text: string; entryIds: string[] }] => [
          r.id,
          { text: made.text(r), entryIds: entriesOfRow(entries, made.ids, r) },
        ]),
      );
    }
  }

  const actions = {
    refreshTrash,

    /** The user's answer to an unreadable restore log: keep it aside, start a new one. */
    async setAsideTrashLog(): Promise<void> {
      if (getState().working) return;
      try {
        const kept = await ipc.setAsideTrashLog();
        update(() => ({ trashLogError: null }));
        showToast(`The old restore log was kept as ${kept?.keptAs ?? 'a copy'}; a new one starts now`);
      } catch (reason) {
        showToast(errorText(reason), 'error');
      }
      await refreshTrash();
    },

    /**
     * Trashes one row; a Risky row asks with a second click first, and one
     * that links point into asks with the question that names them.
     */
    trashOne(row: DisplayRow): Promise<void> {
      if (row.inTrash) return Promise.resolve();
      // A pinned row, or one that links point into, goes through the question.
      if (breaksLinks(row) || getState().pinnedIds.has(row.id))
        return trashRows(() => derived().rows.filter((r) => r.id === row.id && !r.inTrash));
      if (isRisky(row) && !kit.confirmSecondClick(`trash:${row.id}`)) return Promise.resolve();
      return once(row.id, () => {
        const mine = burstNow();
        mine.pending += 1;
        return withErrorToast(async () => {
          try {
            const before = new Set(getState().trashEntries.map((e) => e.id));
            const result = await ipc.moveToTrash(row);
            const deleted = Array.isArray(result?.deletedPaths) ? result.deletedPaths : [];
            if (result?.success || deleted.length > 0) {
              const text = `${row.name} moved to ${words.trashWord}`;
              noteDeparted([[row.id, { text, entryIds: [] }]]);
              dropModels([row.id]);
              await refreshTrash();
              const entryIds = newEntryIds(getState().trashEntries, before, deleted);
              noteDeparted([[row.id, { text, entryIds }]]);
              mine.names.push(row.name);
              mine.entryIds.push(...entryIds);
              for (const v of Array.isArray(result.volumes) ? result.volumes : []) {
                mine.volumes.set(v.mountPoint, (mine.volumes.get(v.mountPoint) ?? 0) + v.bytes);
              }
              const undo = undoAction(mine.entryIds.slice());
              if (result.success || !result.error) {
                const volumes = [...mine.volumes].map(([mountPoint, bytes]) => ({ mountPoint, bytes }));
                const what = mine.names.length === 1 ? row.name : plural(mine.names.length);
                showToast(`Moved ${what} to ${words.trashWord}${freedOnVolumes(volumes)}`, 'success', {
                  action: undo,
                });
              } else {
                // Some of the model's files went to the trash and some did not: say so.
                showToast(result.error, 'error', { action: undo });
              }
              mine.toastSeq = getState().toast?.seq ?? -1;
            } else if (result?.error) {
              showToast(result.error, 'error');
            }
          } finally {
            mine.pending -= 1;
          }
        });
      });
    },

    /** The Undo of a row's placeholder: puts that row's own entries back. */
    async undoRow(rowId: string): Promise<void> {
      const d = getState().departed.get(rowId);
      if (!d || d.undoing || d.entryIds.length === 0) return;
      await undoEntries(d.entryIds);
    },

    /** The footer's Move to Trash: the selected rows, asking first as bulkTrashNeedsConfirm says. */
    trashSelected(): Promise<void> {
      return trashRows(() => derived().selectedRows);
    },

    /**
     * The Delete key: the selection, or the row that has the keyboard when
     * nothing is selected, with the footer's questions.
     */
    trashSelectedOr(rowId: string | null): Promise<void> {
      if (derived().selectedRows.length > 0 || rowId === null) return actions.trashSelected();
      return trashRows(() => derived().rows.filter((r) => r.id === rowId && !r.inTrash));
    },

    async restore(entryId: string): Promise<void> {
      let restored = false;
      await once(`entry:${entryId}`, () =>
        withErrorToast(async () => {
          const name = getState().trashEntries.find((e) => e.id === entryId)?.modelName;
          await ipc.restoreFromTrash(entryId);
          restored = true;
          if (name !== undefined)
            noteDeparted([[`${TRASH_ROW_PREFIX}${entryId}`, { text: `${name} restored`, entryIds: [] }]]);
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
      if (!kit.confirmSecondClick(`forever:${entryId}`)) return Promise.resolve();
      const entry = getState().trashEntries.find((e) => e.id === entryId);
      return once(`entry:${entryId}`, () =>
        withErrorToast(async () => {
          await ipc.deletePermanently(entryId);
          if (entry)
            noteDeparted([[`${TRASH_ROW_PREFIX}${entryId}`, { text: `${entry.modelName} deleted`, entryIds: [] }]]);
          update((s) => ({ trashSelectedIds: withoutIds(s.trashSelectedIds, [entryId]) }));
          showToast(entry ? `Deleted permanently${freedClause(freedByEntries([entry]))}` : 'Deleted permanently');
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
      if (rows.length === 0 || getState().working) return;
      // The figure the footer shows for the same rows.
      const freed = freedBy(rows);
      const ok = await ask({
        title: `Delete ${plural(rows.length, 'item')} forever?`,
        message: freed.onDisk
          ? `This frees ${freedText(freed)} and cannot be undone.`
          : `This deletes ${freedText(freed)} of files and cannot be undone.`,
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
      const entries = getState().trashEntries;
      if (entries.length === 0 || getState().working) return;
      // The figure the Trash view's button shows.
      const figure = freedText(derived().trashFreed);
      const ok = await ask({
        title: `Empty Corvane's ${words.trashWord.toLowerCase()} items?`,
        message: `${plural(entries.length, 'item')} (${figure}) will be deleted for good. This cannot be undone.`,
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
  };

  return { refreshTrash, undoAction, actions };
}
