// Which actions ask before they act. Trash can be undone, so a small trash
// goes at once; a large one, or one that touches models another program may
// be using or that links point into, asks first. Deleting for good always asks.

import { brokenLinkCount } from './lastUsed';
import type { ModelEntry } from './types';

/** A bulk trash of more rows than this asks first. */
export const BULK_CONFIRM_ABOVE = 10;

export function isRisky(row: Pick<ModelEntry, 'deleteRisk'>): boolean {
  return row.deleteRisk === 'Risky';
}

/** Whether trashing the row breaks links that point into it. */
export function breaksLinks(row: Pick<ModelEntry, 'usedBy'>): boolean {
  return brokenLinkCount(row.usedBy) > 0;
}

export function bulkTrashNeedsConfirm(rows: readonly Pick<ModelEntry, 'deleteRisk' | 'usedBy'>[]): boolean {
  return rows.length > BULK_CONFIRM_ABOVE || rows.some((r) => isRisky(r) || breaksLinks(r));
}

/** How long an armed button waits for its second click. */
export const ARM_TIMEOUT_MS = 4000;

export interface Armed {
  key: string;
  at: number;
}

/**
 * The answer to a click on a button that needs two: the first click arms it,
 * a second one acts, unless it comes so soon after the first that both were
 * one double-click, or so late that the button has gone back.
 */
export function secondClick(armed: Armed | null, key: string, now: number, guardMs: number): 'arm' | 'act' | 'ignore' {
  if (!armed || armed.key !== key || now - armed.at > ARM_TIMEOUT_MS) return 'arm';
  return now - armed.at < guardMs ? 'ignore' : 'act';
}
