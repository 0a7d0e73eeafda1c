// Moving models to another drive, the move log, and moving them back.

import * as ipc from '../../ipc';
import { CANCELLED_CODE, CANCELLED_TEXT, commandError, ErrorCode, errorText } from '../../ipc';
import { shortenHome } from '../../lib/format';
import { moveBackQuestion, movedRows } from '../../lib/moved';
import { moveQuestion } from '../../lib/moving';
import type { DisplayRow, ModelEntry, MoveResult } from '../../lib/types';
import { plural, type Kit } from '../kit';
import type { ScanSlice } from './scan';

/** What the page says when the user stopped a move. */
export const MOVE_STOPPED = 'Move stopped; nothing was lost';

/** The page always asks the core to leave a link at each old place. */
const LEAVES_LINKS = true;

/** A move stopped before it began. */
const CANCELLED = Symbol('cancelled');

/** A failure that is the user's Cancel (the core answers ECANCELED, "Cancelled."). */
export function isCancelledFailure(reason: unknown): boolean {
  const failure = commandError(reason);
  return failure.code === CANCELLED_CODE || failure.message === CANCELLED_TEXT;
}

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

  /** Asks before a move, naming the models, what they take on disk and the destination. */
  function confirmMove(rows: readonly ModelEntry[], folder: string): Promise<boolean> {
    return ask({ ...moveQuestion(rows, folder, LEAVES_LINKS), confirmLabel: 'Move', danger: false });
  }

  /**
   * Runs a move with its progress in bytes and Cancel. The line names the
   * model whose path the core says it is moving; a move stopped before it
   * began answers CANCELLED.
   */
  async function moving(
    rows: readonly ModelEntry[],
    start: (onProgress: ipc.ProgressListener) => ipc.Running<MoveResult>,
  ): Promise<MoveResult | typeof CANCELLED> {
    const names = new Map<string, string>();
    for (const r of rows) for (const p of r.allPaths) names.set(p, r.name);
    const labelOf = (current: string): string | null => {
      const name = names.get(current) ?? names.get(current.replace(/\/+$/, ''));
      return name === undefined ? null : `Moving ${name}`;
    };
    const label = rows.length === 1 ? `Moving ${rows[0]!.name}` : `Moving ${plural(rows.length)}`;
    try {
      return await kit.bulk(label, 0, start, { bytes: true, labelOf });
    } catch (reason) {
      if (isCancelledFailure(reason)) return CANCELLED;
      throw reason;
    }
  }

  /**
   * Tells a stopped move: nothing is lost either way (a copy under way is
   * taken back and its model stays). What had moved already is in the log;
   * a scan brings the rows up to date.
   */
  async function stopped(result: MoveResult | null, folder: string): Promise<void> {
    const some = (result?.movedTo.length ?? 0) > 0;
    showToast(
      some ? `${MOVE_STOPPED}. What had moved is in ${shortenHome(folder)}; the rest stays where it was` : MOVE_STOPPED,
      'info',
    );
    await rescanInBackground();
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
      await withErrorToast(async () => {
        const folder = await ipc.pickMoveDestinationFolder();
        if (!folder) return;
        // The selection may have changed while the picker was open.
        const rows = derived().selectedRows;
        if (rows.length === 0 || !(await confirmMove(rows, folder))) return;
        const ids = rows.map((r) => r.id);
        const loose = getState().includeLoose;
        let result = await moving(rows, (onProgress) => ipc.moveModelsToExternal(folder, ids, loose, onProgress));
        // Files of several rows share a name: offer to keep each row in a folder of its own.
        if (result !== CANCELLED && !result?.success && isClash(result)) {
          const apart = await ask({
            title: 'Keep each model in its own folder?',
            message: explainClash(result, rows, false),
            details: [`Each goes into a folder named after it in ${shortenHome(folder)}.`],
            confirmLabel: 'Move into folders',
            danger: false,
          });
          if (apart) {
            result = await moving(rows, (onProgress) =>
              ipc.moveModelsApart(folder, ids, getState().includeLoose, onProgress),
            );
          }
        }
        await refreshMoved();
        if (result === CANCELLED || result?.cancelled) {
          await stopped(result === CANCELLED ? null : result, folder);
        } else if (result?.success) {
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
    },

    moveOne(row: DisplayRow): Promise<void> {
      if (getState().working) return Promise.resolve();
      return once(row.id, () =>
        withErrorToast(async () => {
          const folder = await ipc.pickMoveDestinationFolder();
          if (!folder || !(await confirmMove([row], folder))) return;
          const loose = getState().includeLoose;
          const result = await moving([row], (onProgress) => ipc.moveToExternal(folder, row.id, loose, onProgress));
          await refreshMoved();
          if (result === CANCELLED || result?.cancelled) {
            await stopped(result === CANCELLED ? null : result, folder);
          } else if (result?.success) {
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
