// Moving models to another drive, the move log, and moving them back.

import * as ipc from '../../ipc';
import { commandError, ErrorCode, errorText } from '../../ipc';
import { shortenHome } from '../../lib/format';
import { moveBackQuestion, movedRows } from '../../lib/moved';
import type { DisplayRow, ModelEntry, MoveResult } from '../../lib/types';
import { plural, type Kit } from '../kit';
import type { ScanSlice } from './scan';

/** How the core words a name clash, before the name. */
const CLASH_PREFIX = 'Destination would contain multiple items named ';

function lastComponent(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

/** Whether a move was refused because two items would get the same name in the folder. */
export function isClash(result: Pick<MoveResult, 'errorCode'> | null | undefined): boolean {
  return result?.errorCode === ErrorCode.nameClash;
}

/**
 * A move refused because two items would get the same name (told by its
 * code): the message with the rows whose files have that name, so the user
 * knows which to move apart. Any other error comes back as it is.
 */
export function explainClash(
  result: Pick<MoveResult, 'error' | 'errorCode'>,
  rows: readonly ModelEntry[],
  advice = true,
): string {
  const error = result.error ?? '';
  if (!isClash(result) || !error.startsWith(CLASH_PREFIX)) return error;
  const name = error.slice(CLASH_PREFIX.length);
  const clashing = rows.filter((r) => r.allPaths.some((p) => lastComponent(p) === name));
  if (clashing.length === 0) return error;
  const named = clashing.map((r) => `${r.name} (${shortenHome(r.primaryPath)})`).join(', ');
  return advice ? `${error}: ${named}. Move them one at a time, or to different folders.` : `${error}: ${named}.`;
}

export function createMoveSlice(kit: Kit, scan: Pick<ScanSlice, 'dropModels' | 'rescanInBackground'>) {
  const { update, getState, derived, showToast, once, ask } = kit;
  const { dropModels, rescanInBackground } = scan;

  /**
   * An unreadable move log stops every move (one that could not be logged
   * could not be undone): its failure comes with the way out.
   */
  function showMoveFailure(reason: unknown): void {
    const failure = commandError(reason);
    if (failure.code !== ErrorCode.corrupt) {
      showToast(failure.message, 'error');
      return;
    }
    showToast(failure.message, 'error', {
      action: {
        label: 'Keep it aside and start a new log',
        run: () => {
          update(() => ({ toast: null }));
          void setAsideMoveLog();
        },
      },
    });
  }

  async function withErrorToast(action: () => Promise<void>): Promise<void> {
    try {
      await action();
    } catch (reason) {
      showMoveFailure(reason);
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
    } catch (reason) {
      // Said once, at start-up or after an action; other failures keep the entries we have.
      if (commandError(reason).code === ErrorCode.corrupt) {
        update((s) => ({ movedEntries: [], ...(s.activeTab === 'moved' ? { activeTab: 'all' as const } : {}) }));
        showMoveFailure(reason);
      }
    }
  }

  /** The user's answer to an unreadable move log: keep it aside, start a new one. */
  async function setAsideMoveLog(): Promise<void> {
    try {
      const kept = await ipc.setAsideMoveLog();
      showToast(`The old move log was kept as ${kept?.keptAs ?? 'a copy'}; a new one starts now`);
    } catch (reason) {
      showToast(errorText(reason), 'error');
    }
    await refreshMoved();
  }

  const actions = {
    refreshMoved,
    setAsideMoveLog,

    async moveSelected(): Promise<void> {
      if (derived().selectedRows.length === 0 || getState().working) return;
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
          let result = await ipc.moveModelsToExternal(folder, ids, getState().includeLoose);
          // Files of several rows share a name: offer to keep each row in a folder of its own.
          if (!result?.success && isClash(result)) {
            update(() => ({ working: false }));
            const apart = await ask({
              title: 'Keep each model in its own folder?',
              message: explainClash(result, rows, false),
              details: [`Each goes into a folder named after it in ${shortenHome(folder)}.`],
              confirmLabel: 'Move into folders',
              danger: false,
            });
            if (apart) {
              update(() => ({ working: true }));
              result = await ipc.moveModelsApart(folder, ids, getState().includeLoose);
            }
          }
          await refreshMoved();
          if (result?.success) {
            const place = shortenHome(folder);
            kit.noteDeparted(rows.map((r) => [r.id, { text: `${r.name} moved to ${place}`, entryIds: [] }] as const));
            dropModels(ids);
            update(() => ({ selectedIds: new Set() }));
            showToast(`Moved ${plural(ids.length)} to drive · symlinks left in place`);
          } else {
            const error = result?.error || 'Move failed';
            showToast(explainClash({ error, errorCode: result?.errorCode ?? null }, rows), 'error');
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
          const result = await ipc.moveToExternal(folder, row.id, getState().includeLoose);
          await refreshMoved();
          if (result?.success) {
            kit.noteDeparted([[row.id, { text: `${row.name} moved to ${shortenHome(folder)}`, entryIds: [] }]]);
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
      const row = movedRows(getState().movedEntries).find((r) => r.id === entryId);
      if (!row || getState().pendingIds.has(`moved:${entryId}`)) return;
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
  };

  return { refreshMoved, actions };
}
