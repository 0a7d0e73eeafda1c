// Scanning: the user's scan, the page's own rescans after models came back,
// and the rows taken out while a scan is under way.

import * as ipc from '../../ipc';
import { errorText } from '../../ipc';
import { removeModels } from '../../lib/rows';
import type { ScanResult } from '../../lib/types';
import { withoutIds, type Kit } from '../kit';
import type { AppState } from '../types';

function isScanResult(value: unknown): value is ScanResult {
  const r = value as ScanResult | null;
  return !!r && typeof r === 'object' && Array.isArray(r.models) && !!r.summary && typeof r.summary === 'object';
}

/** The ids of the rows shown now that a new result no longer has. */
function goneIds(shown: ScanResult | null, result: ScanResult | null): string[] {
  if (!shown || !result) return [];
  const present = new Set(result.models.map((m) => m.id));
  return shown.models.filter((m) => !present.has(m.id)).map((m) => m.id);
}

/** The departures left once the rows that came back in a scan are dropped from them. */
function returned(departed: AppState['departed'], result: ScanResult): AppState['departed'] {
  if (departed.size === 0) return departed;
  const back = result.models.filter((m) => departed.has(m.id));
  if (back.length === 0) return departed;
  const left = new Map(departed);
  for (const m of back) left.delete(m.id);
  return left;
}

export type ScanSlice = ReturnType<typeof createScanSlice>;

/** `afterScan` starts what is looked for after each scan without holding it up. */
export function createScanSlice(kit: Kit, afterScan: (includeLoose: boolean) => void) {
  const { update, getState } = kit;
  // Ids removed while a scan was under way: its result must not bring them back.
  let removedDuringScan: Set<string> | null = null;
  let lastScanLoose = false;
  let rescanWanted = false;

  /** Takes rows out of the table (and the selection), also from a scan under way. */
  function dropModels(ids: readonly string[]): void {
    if (ids.length === 0) return;
    if (removedDuringScan) for (const id of ids) removedDuringScan.add(id);
    update((s) => ({ scanResult: removeModels(s.scanResult, ids), selectedIds: withoutIds(s.selectedIds, ids) }));
  }

  // Sorting by name compares with the user's collation, which is slow for
  // a large scan: its order is worked out while the user reads the result,
  // not when the header is clicked.
  function warmSoon(): void {
    if (typeof window === 'undefined') return;
    const seq = getState().scanSeq;
    setTimeout(() => {
      if (getState().scanSeq === seq) kit.select.warm(getState());
    }, 300);
  }

  // One scan; `background` keeps the table in place (a rescan the page
  // started itself, after models came back from the trash).
  async function runScan(includeLoose: boolean, background: boolean): Promise<void> {
    removedDuringScan = new Set();
    update(() => (background ? { refreshing: true } : { scanning: true, scanError: null }));
    try {
      const result = await ipc.scanAllWithProgress(includeLoose, (folders, _total, scanner) => {
        update(() => ({ scanProgress: { folders, scanner: scanner ?? null } }));
      }).result;
      if (!isScanResult(result)) throw 'The scan returned an unreadable result';
      const removed = removedDuringScan;
      lastScanLoose = includeLoose;
      const scannedAt = Math.floor(Date.now() / 1000);
      update((s) => {
        const scanResult = removed.size === 0 ? result : removeModels(result, [...removed]);
        return {
          scanResult,
          scanSeq: s.scanSeq + 1,
          scanError: null,
          departed: returned(s.departed, result),
          // Rows still there keep their selection; rows gone leave it.
          selectedIds: withoutIds(s.selectedIds, goneIds(s.scanResult, scanResult)),
          scannedAt,
        };
      });
      warmSoon();
      afterScan(includeLoose);
    } catch (reason) {
      update(() => ({ scanError: errorText(reason) }));
    } finally {
      removedDuringScan = null;
      update(() => (background ? { refreshing: false, scanProgress: null } : { scanning: false, scanProgress: null }));
    }
    if (rescanWanted) {
      rescanWanted = false;
      await rescanInBackground();
    }
  }

  /** Scans again without hiding the table, so restored models come back. */
  async function rescanInBackground(): Promise<void> {
    const state = getState();
    if (!state.scanResult) return;
    if (state.scanning || state.refreshing) {
      rescanWanted = true;
      return;
    }
    await runScan(lastScanLoose, true);
  }

  /**
   * Shows the last scan's answer kept from an earlier run, unless a scan of
   * this run came first, and starts a scan that replaces it in place. Whether
   * it was shown.
   */
  async function showLastScan(): Promise<boolean> {
    let kept: unknown;
    try {
      kept = await ipc.getLastScan();
    } catch {
      // Only a head start: without it the page waits for a scan as before.
      return false;
    }
    if (!isScanResult(kept) || typeof (kept as { scannedAt?: unknown }).scannedAt !== 'number') return false;
    const state = getState();
    if (state.scanResult || state.scanning || state.refreshing) return false;
    const { scannedAt, ...result } = kept as ScanResult & { scannedAt: number };
    update((s) => ({ scanResult: result, scanSeq: s.scanSeq + 1, scannedAt }));
    return true;
  }

  /** The scan that replaces a kept answer; the table stays while it runs. */
  function refreshKept(includeLoose: boolean): Promise<void> {
    lastScanLoose = includeLoose;
    return rescanInBackground();
  }

  const actions = {
    rescanInBackground,

    async scan(): Promise<void> {
      const state = getState();
      if (state.scanning) return;
      if (state.refreshing) {
        // The user's scan takes over from the page's own.
        rescanWanted = false;
      }
      await runScan(state.includeLoose, false);
    },
  };

  return { dropModels, rescanInBackground, showLastScan, refreshKept, actions };
}
