// The application's one store: state, derived values and every user action.
// Actions are sequences of command calls. The store is made of slices, each
// with its own hidden flags (scan, trash, move, duplicates, waste,
// preferences, and the view), over one shared kit: the state and its update,
// the toast, the questions and the bulk progress (kit.ts).

import * as ipc from '../ipc';
import { createKit, type StoreOptions } from './kit';
import { createBudgetSlice } from './slices/budget';
import { createDuplicatesSlice } from './slices/duplicates';
import { createMoveSlice } from './slices/move';
import { createPreferencesSlice } from './slices/preferences';
import { createScanSlice } from './slices/scan';
import { createTrashSlice } from './slices/trash';
import { createViewSlice } from './slices/view';
import { createWasteSlice } from './slices/waste';

export type { StoreOptions } from './kit';
export { explainClash } from './slices/move';

export type Store = ReturnType<typeof createStore>;
export type Actions = Store['actions'];

export function createStore(options: StoreOptions = {}) {
  const kit = createKit(options);
  // After each scan, the store waste and the duplicates are looked for
  // without holding the table up.
  const scan = createScanSlice(kit, (includeLoose) => {
    void waste.refreshWaste(includeLoose);
    void duplicates.refreshDuplicates(includeLoose);
  });
  const trash = createTrashSlice(kit, scan);
  const move = createMoveSlice(kit, scan);
  const duplicates = createDuplicatesSlice(kit, scan);
  const waste = createWasteSlice(kit, scan, trash);
  const preferences = createPreferencesSlice(kit, scan);
  const view = createViewSlice(kit);
  const budget = createBudgetSlice(kit, scan, {
    refreshTrash: trash.refreshTrash,
    refreshMoved: move.refreshMoved,
    loadPreferences: preferences.loadPreferences,
  });

  // What Corvane has freed comes from the restore and move logs: it is asked
  // again whenever the page reads either of them anew.
  let freedAsked = 0;
  async function refreshFreed(): Promise<void> {
    const asked = ++freedAsked;
    let freedBytes: number | null = null;
    try {
      const total = await ipc.getFreedTotal();
      if (total && typeof total.freedBytes === 'number') freedBytes = total.freedBytes;
    } catch {
      // An unreadable log gives no figure; the trash and move views say why.
    }
    if (asked === freedAsked) kit.update(() => ({ freedBytes }));
  }
  // Watched from the end of start-up, which asks once itself.
  let seenLogs: { trash: unknown; moved: unknown } | null = null;
  kit.subscribe(() => {
    const s = kit.getState();
    if (!seenLogs || (s.trashEntries === seenLogs.trash && s.movedEntries === seenLogs.moved)) return;
    seenLogs = { trash: s.trashEntries, moved: s.movedEntries };
    void refreshFreed();
  });

  const actions = {
    /**
     * Loads what the page shows before any scan. A scan kept from an earlier
     * run is shown at once, and a scan that replaces it is started; without
     * one the page waits for the user's Scan.
     */
    async init(): Promise<void> {
      const [, , , , , shown] = await Promise.all([
        preferences.loadPreferences(),
        trash.refreshTrash(),
        move.refreshMoved(),
        preferences.actions.refreshCustomPaths(),
        preferences.actions.checkForUpdate(),
        scan.showLastScan(),
        refreshFreed(),
      ]);
      const s = kit.getState();
      seenLogs = { trash: s.trashEntries, moved: s.movedEntries };
      if (shown) void scan.refreshKept(s.includeLoose);
    },
    ...scan.actions,
    ...trash.actions,
    ...move.actions,
    ...duplicates.actions,
    ...waste.actions,
    ...preferences.actions,
    ...view.actions,
    ...budget.actions,
    /** Escape closes the "Free up space…" dialog (stopping its plan) after a question and Preferences. */
    escape(): void {
      const s = kit.getState();
      if (s.budget && !s.confirm && !s.preferencesOpen) budget.actions.closeBudget();
      else view.actions.escape();
    },
    /** Asks the bulk action under way to stop after its current item. */
    cancelBulk: kit.cancelBulk,
  };

  return { getState: kit.getState, subscribe: kit.subscribe, derived: kit.derived, words: kit.words, actions };
}
