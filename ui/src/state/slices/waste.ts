// The space wasted inside the stores: looked for after each scan without
// holding it up, and pruned at the user's word.

import * as ipc from '../../ipc';
import { groupWaste, pruneDetails, pruneOutcome, wasteText, type WasteSummary } from '../../lib/waste';
import type { DisplayRow } from '../../lib/types';
import type { Kit } from '../kit';
import type { ScanSlice } from './scan';
import type { TrashSlice } from './trash';

export function createWasteSlice(
  kit: Kit,
  scan: Pick<ScanSlice, 'rescanInBackground'>,
  trash: Pick<TrashSlice, 'refreshTrash' | 'undoAction'>,
) {
  const { update, getState, showToast, withErrorToast, once, ask, words } = kit;
  let wasteSeq = 0;

  // Only the latest answer counts; a failure shows no waste.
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

  const actions = {
    /** Lists a row's store waste, asks, then moves it to the trash and scans again. */
    async pruneWaste(row: DisplayRow): Promise<void> {
      const summary = getState().waste.get(row.id);
      if (!summary || summary.items.length === 0 || getState().working) return;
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
          const result = await ipc.pruneStoreWaste(ids, getState().includeLoose);
          acted = true;
          const entryIds = Array.isArray(result?.entryIds) ? result.entryIds : [];
          // Should the scan that follows find nothing left of the row, its place says why.
          kit.noteDeparted([[row.id, { text: `${row.name} moved to ${words.trashWord}`, entryIds }]]);
          const outcome = pruneOutcome(result, ids.length, row.name);
          showToast(outcome.text, outcome.failed ? 'error' : 'success', { action: trash.undoAction(entryIds) });
          await trash.refreshTrash();
        }),
      );
      // The store changed on disk: its row's size and waste are found again.
      if (acted) await scan.rescanInBackground();
    },
  };

  return { refreshWaste, actions };
}
