// Identical model files in several stores: looked for after each scan in the
// background, shown, and linked at the user's word.

import * as ipc from '../../ipc';
import { errorText, type Running } from '../../ipc';
import { linkOutcome, linkQuestion, readGroups, winnable, type DuplicateGroup } from '../../lib/duplicates';
import { withIds, withoutIds, type Kit } from '../kit';
import type { ScanSlice } from './scan';

export function createDuplicatesSlice(kit: Kit, scan: Pick<ScanSlice, 'rescanInBackground'>) {
  const { update, getState, showToast, ask } = kit;
  let duplicatesSeq = 0;
  // The duplicate search under way, and the scan setting its groups come from.
  let finding: Running<unknown> | null = null;
  let duplicatesLoose = false;
  // Linking under way; a search asked for meanwhile runs after it.
  let linking: Running<unknown> | null = null;
  let duplicatesWanted: boolean | null = null;

  // Hashing the files may take a while, so it shows its progress and can be
  // stopped (the core keeps the hashes it finished). Only the latest search
  // counts; a newer one stops the one before.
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
      stopped = getState().hashing?.cancelling === true;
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
    if (chosen.length === 0 || getState().working || getState().hashing) return;
    const ok = await ask({ ...linkQuestion(chosen), confirmLabel: 'Link copies', danger: false });
    if (!ok || getState().working || getState().hashing) return;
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
    if (linked) await scan.rescanInBackground();
    else if (wanted !== null) await refreshDuplicates(wanted);
  }

  const actions = {
    /** Opens or closes the list of identical model files. */
    toggleDuplicates(): void {
      update((s) => ({ duplicatesOpen: !s.duplicatesOpen && winnable(s.duplicates).length > 0 }));
    },

    closeDuplicates(): void {
      if (getState().duplicatesOpen) update(() => ({ duplicatesOpen: false }));
    },

    /** Stops the hashing under way; the hashes finished so far are kept. */
    cancelHashing(): void {
      const call = linking ?? finding;
      const hashing = getState().hashing;
      if (!call || !hashing || hashing.cancelling) return;
      update((s) => (s.hashing ? { hashing: { ...s.hashing, cancelling: true } } : {}));
      call.cancel();
    },

    /** Links the copies of one group, after asking. */
    linkDuplicates(sha256: string): Promise<void> {
      return linkGroups(winnable(getState().duplicates).filter((g) => g.sha256 === sha256));
    },

    /** Links the copies of every group with space to win, after asking. */
    linkAllDuplicates(): Promise<void> {
      return linkGroups(winnable(getState().duplicates));
    },
  };

  return { refreshDuplicates, actions };
}
