// The "Free up space…" dialog's figures and texts: what the user typed as a
// budget or an amount to free, what the core's plan frees, and what the
// page says before and after the plan runs. Sizes are decimal, as the core
// counts them (1 GB = 1,000,000,000 bytes).

import type { BudgetApplied, BudgetPlan, BudgetRequest } from '../ipc';
import { formatBytes, shortenHome } from './format';
import { lastUsedText, lastUsedTitle } from './lastUsed';
import type { ModelEntry } from './types';

/** A budget for what the stores may take, or an amount to free. */
export type BudgetMode = 'budget' | 'free';
/** Where the plan's models go: the cold folder (links left behind) or the trash. */
export type BudgetTarget = 'cold' | 'trash';

export const GB = 1_000_000_000;

/** What the user typed, in GB, as bytes; null for anything but a number above 0. */
export function parseGigabytes(text: string): number | null {
  const t = text.trim().replace(',', '.');
  if (!/^(\d+(\.\d*)?|\.\d+)$/.test(t)) return null;
  const bytes = Math.round(Number(t) * GB);
  return bytes > 0 && Number.isSafeInteger(bytes) ? bytes : null;
}

/** Why the typed size is refused; null when it is a size. */
export function amountError(text: string): string | null {
  return parseGigabytes(text) === null ? 'Give a size in GB above 0' : null;
}

/** A size the user gave, as given: "250 GB", "1.5 GB". */
export function gigabytesText(bytes: number): string {
  return `${Number((bytes / GB).toFixed(2)).toLocaleString('en-US')} GB`;
}

/** The summary's sizes: whole GB from 10 GB up ("212 GB"), else as the table writes them. */
export function roughSize(bytes: number): string {
  return bytes >= 10 * GB ? `${Math.round(bytes / GB).toLocaleString('en-US')} GB` : formatBytes(bytes);
}

/** What the plan was (or is to be) made for. */
export interface BudgetAsk {
  mode: BudgetMode;
  bytes: number;
  target: BudgetTarget;
  /** The cold folder; null for the trash. */
  coldDir: string | null;
}

/** The plan_budget request for what the user asked. */
export function budgetRequest(ask: BudgetAsk, includeLoose: boolean): BudgetRequest {
  return {
    budgetBytes: ask.mode === 'budget' ? ask.bytes : 0,
    freeBytes: ask.mode === 'free' ? ask.bytes : 0,
    target: ask.target,
    coldDir: ask.target === 'cold' ? (ask.coldDir ?? '') : '',
    includeLoose,
    olderThanDays: 0,
  };
}

/** One ticked line of the plan: the model, its last use as the Last used column writes it, and its size. */
export interface PlanLine {
  modelId: string;
  name: string;
  diskBytes: number;
  lastUsed: string;
  /** The Last used cell's tooltip. */
  lastUsedTitle: string;
}

/** A model the plan leaves where it is, and why. */
export interface LeftOut {
  modelId: string;
  name: string;
  reason: string;
}

/**
 * The plan's lines, with the last use the table shows for each (the scan's
 * record tells whether it was never read since written), and what it left
 * out by name.
 */
export function planLines(
  plan: BudgetPlan,
  models: readonly ModelEntry[],
  nowMs: number,
): { lines: PlanLine[]; leftOut: LeftOut[] } {
  const byId = new Map(models.map((m) => [m.id, m]));
  const lines = (Array.isArray(plan.items) ? plan.items : []).map((item) => {
    const row = byId.get(item.modelId);
    const use = {
      lastUsed: typeof item.lastUsed === 'number' ? item.lastUsed : null,
      lastModified: row?.lastModified ?? 0,
      description: row?.description ?? null,
    };
    return {
      modelId: item.modelId,
      name: item.name,
      diskBytes: item.diskBytes,
      lastUsed: lastUsedText(use, nowMs),
      lastUsedTitle: lastUsedTitle(use),
    };
  });
  const leftOut = (Array.isArray(plan.skipped) ? plan.skipped : []).map((s) => ({
    modelId: s.modelId,
    name: byId.get(s.modelId)?.name ?? s.modelId,
    reason: s.reason,
  }));
  return { lines, leftOut };
}

/**
 * What the ticked lines free. With every line ticked it is the plan's own
 * figure (a layer two picked tags share counted once); with some unticked it
 * is at most their sizes, and said so.
 */
export function tickedFrees(
  plan: Pick<BudgetPlan, 'freesBytes'>,
  lines: readonly PlanLine[],
  ticked: ReadonlySet<string>,
): { bytes: number; exact: boolean } {
  const chosen = lines.filter((l) => ticked.has(l.modelId));
  if (chosen.length === lines.length) return { bytes: plan.freesBytes, exact: true };
  const sum = chosen.reduce((n, l) => n + l.diskBytes, 0);
  return { bytes: Math.min(sum, plan.freesBytes), exact: false };
}

/**
 * The plan's one line: "frees 212 GB; the stores then take 180 GB of your
 * 250 GB budget", or with an amount to free "frees 52 GB of the 50 GB you
 * asked for; the stores then take 380 GB".
 */
export function planSummary(
  plan: Pick<BudgetPlan, 'freesBytes' | 'afterBytes'>,
  ask: Pick<BudgetAsk, 'mode' | 'bytes'>,
  lines: readonly PlanLine[],
  ticked: ReadonlySet<string>,
): string {
  const fast = plan.afterBytes + plan.freesBytes;
  const asked = gigabytesText(ask.bytes);
  if (lines.length === 0) {
    if (ask.mode === 'budget' && fast <= ask.bytes)
      return `Nothing needs to go: the stores take ${roughSize(fast)} of your ${asked} budget`;
    return 'Nothing can go: every model left on this disk is kept for a reason below';
  }
  const frees = tickedFrees(plan, lines, ticked);
  const freed = `frees ${frees.exact ? '' : 'up to '}${roughSize(frees.bytes)}`;
  const after = roughSize(fast - Math.min(frees.bytes, fast));
  if (ask.mode === 'budget') return `${freed}; the stores then take ${after} of your ${asked} budget`;
  return `${freed} of the ${asked} you asked for; the stores then take ${after}`;
}

/** The ids of the ticked lines, in the plan's order. */
export function tickedIds(lines: readonly PlanLine[], ticked: ReadonlySet<string>): string[] {
  return lines.filter((l) => ticked.has(l.modelId)).map((l) => l.modelId);
}

/** "llama3:8b: Pinned", and how many more were skipped. */
export function skippedText(
  skipped: readonly { modelId: string; reason: string }[],
  names: ReadonlyMap<string, string>,
) {
  if (skipped.length === 0) return '';
  const shown = skipped
    .slice(0, 2)
    .map((s) => `${names.get(s.modelId) ?? s.modelId}: ${s.reason}`)
    .join('; ');
  const more = skipped.length > 2 ? ` and ${skipped.length - 2} more` : '';
  return `${skipped.length} skipped (${shown}${more})`;
}

/**
 * The toast after a plan ran: what it freed and where the models went, and
 * what it skipped. `stopped` when the user cancelled.
 */
export function appliedText(
  applied: Pick<BudgetApplied, 'done' | 'skipped' | 'freedBytes'>,
  target: BudgetTarget,
  coldDir: string | null,
  names: ReadonlyMap<string, string>,
  trashWord: string,
  stopped: boolean,
): string {
  const n = applied.done.length;
  const count = `${n.toLocaleString('en-US')} model${n === 1 ? '' : 's'}`;
  const skipped = skippedText(
    stopped ? applied.skipped.filter((s) => s.reason !== 'Cancelled.') : applied.skipped,
    names,
  );
  let head: string;
  if (n === 0) head = target === 'cold' ? 'Nothing was moved' : `Nothing went to the ${trashWord.toLowerCase()}`;
  else if (target === 'cold')
    head = `Corvane freed ${formatBytes(applied.freedBytes)}: moved ${count} to ${shortenHome(coldDir ?? '')} · links left in place`;
  else head = `Moved ${count} (${formatBytes(applied.freedBytes)}) to ${trashWord}`;
  const lowered = head.startsWith('Corvane') ? head : `${head.charAt(0).toLowerCase()}${head.slice(1)}`;
  const parts = [stopped ? `Stopped: ${lowered}` : head];
  if (skipped) parts.push(skipped);
  return parts.join('. ');
}
