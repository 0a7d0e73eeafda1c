// The application's one store: state, derived values and every user action.
// Actions are sequences of command calls. The store is made of slices, each
// with its own hidden flags (scan, trash, move, duplicates, waste,
// preferences, and the view), over one shared kit: the state and its update,
// the toast, the questions and the bulk progress (kit.ts).

import { createKit, type StoreOptions } from './kit';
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

  const actions = {
    /** Loads what the page shows before any scan; never scans by itself. */
    async init(): Promise<void> {
      await Promise.all([
        preferences.loadPreferences(),
        trash.refreshTrash(),
        move.refreshMoved(),
        preferences.actions.refreshCustomPaths(),
        preferences.actions.checkForUpdate(),
      ]);
    },
    ...scan.actions,
    ...trash.actions,
    ...move.actions,
    ...duplicates.actions,
    ...waste.actions,
    ...preferences.actions,
    ...view.actions,
    /** Asks the bulk action under way to stop after its current item. */
    cancelBulk: kit.cancelBulk,
  };

  return { getState: kit.getState, subscribe: kit.subscribe, derived: kit.derived, words: kit.words, actions };
}
