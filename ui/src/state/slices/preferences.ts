// What the window remembers and loads at start: the switches, the user's own
// folders, and whether a newer version is out.

import * as ipc from '../../ipc';
import { errorText } from '../../ipc';
import { shortenHome } from '../../lib/format';
import { DEFAULT_UNUSED_MONTHS, UNUSED_MONTHS } from '../../lib/lastUsed';
import { APP_VERSION } from '../../lib/settings';
import type { DisplayRow, ModelEntry } from '../../lib/types';
import { isNewerVersion } from '../../lib/version';
import { plural, type Kit } from '../kit';
import type { ScanSlice } from './scan';

/** Whether a path is the folder or lies below it. */
function within(path: string, folder: string): boolean {
  const base = folder.replace(/\/+$/, '');
  return path === base || path.startsWith(`${base}/`) || base === '';
}

/**
 * The records a custom folder's removal takes out of the list: those its
 * scan found there, unless another folder still in the list holds them too.
 */
function foundOnlyIn(models: readonly ModelEntry[], folder: string, others: readonly string[]): string[] {
  return models
    .filter((m) => m.source === 'Custom' && within(m.primaryPath, folder))
    .filter((m) => !others.some((o) => within(m.primaryPath, o)))
    .map((m) => m.id);
}

export function createPreferencesSlice(kit: Kit, scan: Pick<ScanSlice, 'dropModels' | 'rescanInBackground'>) {
  const { update, getState, showToast, withErrorToast, ask } = kit;

  // The switches as the user left them last time; the defaults when unknown.
  // Without `switches` only what the core remembers by itself is read again
  // (the switch the user may have just turned stays as it is).
  async function loadPreferences(switches = true): Promise<void> {
    try {
      const prefs = await ipc.getPreferences();
      if (switches && prefs && typeof prefs.includeLoose === 'boolean')
        update(() => ({ includeLoose: prefs.includeLoose }));
      if (switches && prefs) {
        const months = prefs.unusedMonths;
        const chosen = typeof months === 'number' && (UNUSED_MONTHS as readonly number[]).includes(months);
        update(() => ({ unusedMonths: chosen ? months : DEFAULT_UNUSED_MONTHS }));
      }
      if (prefs && 'lastMoveDestination' in prefs) {
        const last = prefs.lastMoveDestination;
        update(() => ({ lastMoveDestination: typeof last === 'string' && last !== '' ? last : null }));
      }
      // The pins are the core's to keep: read anew whenever the preferences are.
      if (prefs && Array.isArray(prefs.pinnedModels)) {
        const ids = prefs.pinnedModels.filter((id): id is string => typeof id === 'string');
        update(() => ({ pinnedIds: new Set(ids) }));
      }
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

  const actions = {
    refreshCustomPaths,
    checkForUpdate,

    toggleLoose(): void {
      update((s) => ({ includeLoose: !s.includeLoose }));
      // Remembering is a convenience: the switch works for this run either way.
      ipc.setPreferences({ includeLoose: getState().includeLoose }).catch(() => undefined);
    },

    /** The header bar's switch: sets the loose files on or off (nothing when it already is). */
    setIncludeLoose(on: boolean): void {
      if (getState().includeLoose !== on) actions.toggleLoose();
    },

    openPreferences(): void {
      if (getState().preferencesOpen) return;
      kit.disarm();
      // The dialog shows what the core remembers now (a move may have changed it).
      update(() => ({ preferencesOpen: true, problemsOpen: false }));
      void loadPreferences(false);
      void refreshCustomPaths();
    },

    closePreferences(): void {
      if (getState().preferencesOpen) update(() => ({ preferencesOpen: false }));
    },

    /**
     * The row menu's "Keep on this disk" (pinned) and "Allow moving off this
     * disk": a budget's plan never picks a pinned model, and a trash of one
     * asks again. The pins are read back from the core after.
     */
    async setPinned(rows: readonly Pick<DisplayRow, 'id' | 'name'>[], pinned: boolean): Promise<void> {
      if (rows.length === 0) return;
      const ids = rows.map((r) => r.id);
      try {
        const result = await ipc.pinModels(ids, pinned);
        const failed = Array.isArray(result?.failed) ? result.failed : [];
        const done = Array.isArray(result?.done) ? result.done : [];
        if (failed.length > 0) {
          showToast(
            `${plural(failed.length)} could not be ${pinned ? 'pinned' : 'unpinned'}: ${failed[0]!.error}`,
            'error',
          );
        } else if (done.length > 0) {
          const what = rows.length === 1 ? rows[0]!.name : plural(rows.length);
          const is = rows.length === 1 ? 'is' : 'are';
          const text = pinned ? `${what} ${is} kept on this disk` : `${what} may be moved off this disk again`;
          showToast(text, 'info');
        }
      } catch (reason) {
        showToast(errorText(reason), 'error');
      }
      await loadPreferences(false);
    },

    /** The next move's folder picker opens at the user's folder, not at the last destination. */
    forgetMoveDestination(): Promise<void> {
      return withErrorToast(async () => {
        await ipc.forgetMoveDestination();
        update(() => ({ lastMoveDestination: null }));
        showToast('The last move destination is forgotten', 'info');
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

    /**
     * Takes a folder out of the scanned ones after asking: its models leave
     * the list at once, and Undo adds it back and scans again in the background.
     */
    async removeCustomFolder(path: string): Promise<void> {
      const shown = shortenHome(path);
      const ok = await ask({
        title: `Stop scanning ${shown}?`,
        message: 'Its models leave the list. Nothing on disk is touched.',
        details: [],
        confirmLabel: 'Remove folder',
        danger: false,
      });
      if (!ok) return;
      try {
        await ipc.removeCustomPath(path);
      } catch (reason) {
        showToast(errorText(reason), 'error');
        return;
      }
      await refreshCustomPaths();
      const others = getState().customPaths.filter((p) => p !== path);
      scan.dropModels(foundOnlyIn(getState().scanResult?.models ?? [], path, others));
      showToast(`Stopped scanning ${shown}`, 'success', {
        action: {
          label: 'Undo',
          run: () => {
            update(() => ({ toast: null }));
            void withErrorToast(async () => {
              await ipc.addCustomPath(path);
              await refreshCustomPaths();
              await scan.rescanInBackground();
            });
          },
        },
      });
    },
  };

  return { loadPreferences, actions };
}
