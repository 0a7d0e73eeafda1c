// What the window remembers and loads at start: the switches, the user's own
// folders, and whether a newer version is out.

import * as ipc from '../../ipc';
import { APP_VERSION } from '../../lib/settings';
import { isNewerVersion } from '../../lib/version';
import type { Kit } from '../kit';

export function createPreferencesSlice(kit: Kit) {
  const { update, getState, showToast, withErrorToast } = kit;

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

  const actions = {
    refreshCustomPaths,
    checkForUpdate,

    toggleLoose(): void {
      update((s) => ({ includeLoose: !s.includeLoose }));
      // Remembering is a convenience: the switch works for this run either way.
      ipc.setPreferences({ includeLoose: getState().includeLoose }).catch(() => undefined);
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
  };

  return { loadPreferences, actions };
}
