// "Free up space…": the dialog that keeps the home disk under a budget (or
// frees an amount) by sending the least-used models to a cold folder, with
// links left behind, or to the trash. The core makes the plan; the user
// unticks what should stay and applies it as one bulk action with the
// progress line and Cancel.

import * as ipc from '../../ipc';
import { errorText } from '../../ipc';
import {
  amountError,
  appliedText,
  budgetRequest,
  parseGigabytes,
  planLines,
  tickedIds,
  type BudgetMode,
  type BudgetTarget,
} from '../../lib/budget';
import { shortenHome } from '../../lib/format';
import { plural, withoutIds, type Kit } from '../kit';
import type { BudgetDialog } from '../types';
import { isCancelledFailure } from './move';
import type { ScanSlice } from './scan';

interface Logs {
  refreshTrash: () => Promise<void>;
  refreshMoved: () => Promise<void>;
  /** Reads the remembered folder back after the picker changed it. */
  loadPreferences: (switches?: boolean) => Promise<void>;
}

function freshDialog(coldDir: string | null): BudgetDialog {
  return {
    mode: 'budget',
    amount: '',
    target: 'cold',
    coldDir,
    planning: false,
    error: null,
    plan: null,
    planned: null,
    lines: [],
    leftOut: [],
    ticked: new Set(),
  };
}

export function createBudgetSlice(kit: Kit, scan: Pick<ScanSlice, 'dropModels' | 'rescanInBackground'>, logs: Logs) {
  const { update, getState, showToast, words } = kit;
  // Folders chosen with the move picker during this run: the core moves only
  // into those, so a folder remembered from an earlier run is confirmed
  // with the picker once before the first plan goes there.
  const picked = new Set<string>();
  // The plan being worked out, which a change of the ask or closing stops.
  let planning: ipc.Running<ipc.BudgetPlan> | null = null;
  let planSeq = 0;

  function stopPlanning(): void {
    planSeq += 1;
    planning?.cancel();
    planning = null;
  }

  /** Changes what the dialog asks; the plan made for the old ask goes. */
  function change(edit: Partial<BudgetDialog>): void {
    if (!getState().budget) return;
    stopPlanning();
    update((s) =>
      s.budget
        ? {
            budget: {
              ...s.budget,
              ...edit,
              planning: false,
              error: null,
              plan: null,
              planned: null,
              lines: [],
              leftOut: [],
              ticked: new Set(),
            },
          }
        : {},
    );
  }

  async function makePlan(): Promise<void> {
    const b = getState().budget;
    if (!b) return;
    const bytes = parseGigabytes(b.amount);
    if (bytes === null) {
      update((s) => (s.budget ? { budget: { ...s.budget, error: amountError(b.amount) } } : {}));
      return;
    }
    if (b.target === 'cold' && !b.coldDir) {
      update((s) => (s.budget ? { budget: { ...s.budget, error: 'Choose the cold folder first' } } : {}));
      return;
    }
    stopPlanning();
    const seq = planSeq;
    const ask = { mode: b.mode, bytes, target: b.target, coldDir: b.target === 'cold' ? b.coldDir : null };
    update((s) => (s.budget ? { budget: { ...s.budget, planning: true, error: null, plan: null } } : {}));
    const running = ipc.planBudget(budgetRequest(ask, getState().includeLoose), () => undefined);
    planning = running;
    try {
      const plan = await running.result;
      if (seq !== planSeq || !getState().budget) return;
      const { lines, leftOut } = planLines(plan, getState().scanResult?.models ?? [], kit.now().getTime());
      update((s) =>
        s.budget
          ? {
              budget: {
                ...s.budget,
                planning: false,
                plan,
                planned: ask,
                lines,
                leftOut,
                ticked: new Set(lines.map((l) => l.modelId)),
              },
            }
          : {},
      );
    } catch (reason) {
      if (seq !== planSeq) return;
      const error = isCancelledFailure(reason) ? null : errorText(reason);
      update((s) => (s.budget ? { budget: { ...s.budget, planning: false, error } } : {}));
    } finally {
      if (planning === running) planning = null;
    }
  }

  /** The move picker, opened at the remembered folder; the folder chosen, or null. */
  async function pickCold(): Promise<string | null> {
    const folder = await ipc.pickMoveDestinationFolder();
    if (!folder) return null;
    picked.add(folder);
    // The picker remembers the folder as the next move's destination.
    await logs.loadPreferences(false);
    return folder;
  }

  /** The picked cold folder; null when none was picked, the dialog closed, or the picker failed (said in the dialog). */
  async function pickColdInDialog(): Promise<string | null> {
    let folder: string | null;
    try {
      folder = await pickCold();
    } catch (reason) {
      update((s) => (s.budget ? { budget: { ...s.budget, error: errorText(reason) } } : {}));
      return null;
    }
    return folder && getState().budget ? folder : null;
  }

  const actions = {
    /** Opens the dialog, with the remembered move destination as the cold folder. */
    openBudget(): void {
      if (getState().budget || getState().working) return;
      kit.disarm();
      update((s) => ({ budget: freshDialog(s.lastMoveDestination), problemsOpen: false }));
    },

    closeBudget(): void {
      if (!getState().budget) return;
      stopPlanning();
      update(() => ({ budget: null }));
    },

    setBudgetMode(mode: BudgetMode): void {
      if (getState().budget?.mode !== mode) change({ mode });
    },

    setBudgetAmount(amount: string): void {
      if (getState().budget?.amount !== amount) change({ amount });
    },

    setBudgetTarget(target: BudgetTarget): void {
      if (getState().budget?.target !== target) change({ target });
    },

    /** Chooses the cold folder with the move picker; the plan is made again for it. */
    async chooseColdFolder(): Promise<void> {
      if (!getState().budget) return;
      const folder = await pickColdInDialog();
      if (!folder) return;
      change({ coldDir: folder, target: 'cold' });
      if (parseGigabytes(getState().budget?.amount ?? '') !== null) await makePlan();
    },

    makeBudgetPlan: makePlan,

    toggleBudgetItem(modelId: string): void {
      update((s) => {
        if (!s.budget) return {};
        const ticked = new Set(s.budget.ticked);
        if (!ticked.delete(modelId)) ticked.add(modelId);
        return { budget: { ...s.budget, ticked } };
      });
    },

    /**
     * Runs the ticked lines of the plan as one bulk action: moves that leave
     * links (each in the move log) or a trash (each restorable). The dialog
     * closes and the footer shows the progress with Cancel; the logs, the
     * freed figure and the list are read again after.
     */
    async applyBudget(): Promise<void> {
      const b = getState().budget;
      if (!b?.plan || !b.planned || b.planning || getState().working) return;
      const ids = tickedIds(b.lines, b.ticked);
      if (ids.length === 0) return;
      const { target, coldDir } = b.planned;
      const dir = coldDir ?? '';
      if (target === 'cold' && !picked.has(dir)) {
        const folder = await pickColdInDialog();
        if (!folder) return;
        if (folder !== dir) {
          // Another folder was chosen: its disk has its own room, so the
          // plan is made again before anything moves.
          change({ coldDir: folder, target: 'cold' });
          await makePlan();
          return;
        }
      }
      if (getState().working) return;
      const names = new Map(b.lines.map((l) => [l.modelId, l.name]));
      for (const s of b.leftOut) names.set(s.modelId, s.name);
      const models = getState().scanResult?.models ?? [];
      const pathNames = new Map<string, string>();
      for (const m of models) if (names.has(m.id)) for (const p of m.allPaths) pathNames.set(p, m.name);
      update(() => ({ budget: null }));

      const label =
        target === 'cold'
          ? `Moving ${plural(ids.length)} to ${shortenHome(dir)}`
          : `Moving ${plural(ids.length)} to ${words.trashWord}`;
      const labelOf = (current: string): string | null => {
        const name = pathNames.get(current) ?? pathNames.get(current.replace(/\/+$/, ''));
        return name === undefined ? null : `Moving ${name}`;
      };
      let applied: ipc.BudgetApplied | null = null;
      let stopped = false;
      try {
        applied = await kit.bulk(
          label,
          target === 'cold' ? 0 : ids.length,
          (onProgress) => ipc.applyBudgetPlan(ids, target, dir, onProgress),
          target === 'cold' ? { bytes: true, labelOf } : {},
        );
        stopped = Array.isArray(applied?.skipped) && applied.skipped.some((s) => s.reason === ipc.CANCELLED_TEXT);
      } catch (reason) {
        if (isCancelledFailure(reason)) stopped = true;
        else showToast(errorText(reason), 'error');
      }
      const done = Array.isArray(applied?.done) ? applied.done : [];
      const skipped = Array.isArray(applied?.skipped) ? applied.skipped : [];
      if (done.length > 0) {
        const place = target === 'cold' ? shortenHome(dir) : words.trashWord;
        kit.noteDeparted(
          done.map((id) => [id, { text: `${names.get(id) ?? id} moved to ${place}`, entryIds: [] }] as const),
        );
        scan.dropModels(done);
        update((s) => ({ selectedIds: withoutIds(s.selectedIds, done) }));
      }
      if (applied || stopped) {
        const answer = { done, skipped, freedBytes: applied?.freedBytes ?? 0 };
        const failed = done.length === 0 && skipped.length > 0 && !stopped;
        showToast(
          appliedText(answer, target, coldDir, names, words.trashWord, stopped),
          failed ? 'error' : stopped || skipped.length > 0 ? 'info' : 'success',
        );
      }
      await Promise.all([logs.refreshTrash(), logs.refreshMoved()]);
      if (done.length > 0 || stopped) await scan.rescanInBackground();
    },
  };

  return { actions };
}
