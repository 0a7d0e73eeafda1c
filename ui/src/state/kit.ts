// What every slice of the store shares: the state and its one way to change,
// the toast, the confirmation question, the two-click buttons, the busy marks
// of rows and the bulk progress bar. Each state change is applied to the
// latest state, so changes made between awaited calls (as in the bulk trash)
// compose instead of overwriting each other.

import type * as ipc from '../ipc';
import { errorText, type Running } from '../ipc';
import { CLICK_GUARD_MS } from '../lib/clickGuard';
import { ARM_TIMEOUT_MS, secondClick } from '../lib/gates';
import { platformWords, type PlatformWords } from '../lib/platform';
import { createRateMeter } from '../lib/moving';
import { EveryRow } from '../lib/selection';
import type { ToastType } from '../lib/types';
import { createSelectors, type Derived } from './selectors';
import { initialState, type AppState, type ConfirmRequest, type Departure, type ToastAction } from './types';

export interface StoreOptions {
  userAgent?: string;
  /** The clock used for the report date; tests pin it. */
  now?: () => Date;
  /** Milliseconds, for the double-click guards; tests pin it. */
  clock?: () => number;
}

export function withoutIds(ids: ReadonlySet<string>, remove: Iterable<string>): ReadonlySet<string> {
  if (ids instanceof EveryRow) return ids.without(remove);
  const next = new Set(ids);
  let changed = false;
  for (const id of remove) changed = next.delete(id) || changed;
  return changed ? next : ids;
}

export function withIds(ids: ReadonlySet<string>, add: Iterable<string>): ReadonlySet<string> {
  const next = new Set(ids);
  for (const id of add) next.add(id);
  return next;
}

export function plural(n: number, word = 'model'): string {
  return `${n.toLocaleString('en-US')} ${word}${n === 1 ? '' : 's'}`;
}

export type Kit = ReturnType<typeof createKit>;

/** How long after an action Ctrl+Z still undoes it, whether its toast shows or not. */
export const UNDO_KEY_MS = 30_000;

export function createKit(options: StoreOptions = {}) {
  const userAgent = options.userAgent ?? (typeof navigator !== 'undefined' ? navigator.userAgent : '');
  const now = options.now ?? (() => new Date());
  const clock = options.clock ?? (() => Date.now());
  const words: PlatformWords = platformWords(userAgent);
  const select = createSelectors();
  const listeners = new Set<() => void>();
  let state: AppState = initialState();
  let toastSeq = 0;
  let confirmSeq = 0;
  let confirmAnswer: ((ok: boolean) => void) | null = null;
  let armTimer: ReturnType<typeof setTimeout> | null = null;
  // The bulk action under way, which Cancel asks to stop.
  let running: Running<unknown> | null = null;
  // The Undo of the last action and when it was offered: Ctrl+Z runs it for
  // a while after its toast has gone.
  let lastUndo: { run: () => void; at: number } | null = null;

  const getState = (): AppState => state;
  const derived = (): Derived => select(state);

  function update(change: (s: AppState) => Partial<AppState>): void {
    state = { ...state, ...change(state) };
    for (const l of [...listeners]) l();
  }

  function subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  function showToast(
    message: string,
    type: ToastType = 'success',
    extra: { action?: ToastAction; sticky?: boolean } = {},
  ): void {
    toastSeq += 1;
    // A failure stays until the user has read it.
    const sticky = extra.sticky ?? type === 'error';
    let action = extra.action;
    if (action?.label === 'Undo') {
      const given = action;
      const undo = { run: () => undefined as void, at: clock() };
      // Run once, from the toast or by Ctrl+Z; a later action replaces it.
      undo.run = () => {
        if (lastUndo === undo) lastUndo = null;
        given.run();
      };
      lastUndo = undo;
      action = { ...given, run: undo.run };
    }
    const toast = { message, type, seq: toastSeq, sticky, ...(action ? { action } : {}) };
    update(() => ({ toast }));
  }

  /** Ctrl+Z: runs the last action's Undo if it was offered within UNDO_KEY_MS; whether it did. */
  function undoLast(): boolean {
    const undo = lastUndo;
    if (!undo || clock() - undo.at > UNDO_KEY_MS) return false;
    undo.run();
    return true;
  }

  /** Notes why rows left the list, for the placeholders that keep their places. */
  function noteDeparted(list: readonly (readonly [string, Omit<Departure, 'undoing'>])[]): void {
    if (list.length === 0) return;
    update((s) => {
      const departed = new Map(s.departed);
      for (const [id, d] of list) departed.set(id, { ...d, undoing: false });
      return { departed };
    });
  }

  /** Marks the departures holding any of these trash entries as being undone, or no longer. */
  function markUndoing(entryIds: readonly string[], undoing: boolean): void {
    const ids = new Set(entryIds);
    if (ids.size === 0 || state.departed.size === 0) return;
    update((s) => {
      let departed: Map<string, Departure> | null = null;
      for (const [id, d] of s.departed) {
        if (d.undoing === undoing || !d.entryIds.some((e) => ids.has(e))) continue;
        departed ??= new Map(s.departed);
        departed.set(id, { ...d, undoing });
      }
      return departed ? { departed } : {};
    });
  }

  // Runs one user action; whatever it throws is shown as an error toast.
  async function withErrorToast(action: () => Promise<void>): Promise<void> {
    try {
      await action();
    } catch (reason) {
      showToast(errorText(reason), 'error');
    }
  }

  // Marks a row or entry busy for the length of an action; a second click on
  // it meanwhile does nothing.
  async function once(key: string, action: () => Promise<void>): Promise<void> {
    if (state.pendingIds.has(key)) return;
    update((s) => ({ pendingIds: withIds(s.pendingIds, [key]) }));
    try {
      await action();
    } finally {
      update((s) => ({ pendingIds: withoutIds(s.pendingIds, [key]) }));
    }
  }

  function disarm(): void {
    if (armTimer !== null) clearTimeout(armTimer);
    armTimer = null;
    if (state.armed) update(() => ({ armed: null }));
  }

  // The first click on a two-click button arms it; true when this click acts.
  function confirmSecondClick(key: string): boolean {
    const answer = secondClick(state.armed, key, clock(), CLICK_GUARD_MS);
    if (answer === 'ignore') return false;
    if (answer === 'arm') {
      disarm();
      update(() => ({ armed: { key, at: clock() } }));
      armTimer = setTimeout(disarm, ARM_TIMEOUT_MS);
      return false;
    }
    disarm();
    return true;
  }

  function ask(request: Omit<ConfirmRequest, 'seq' | 'at'>): Promise<boolean> {
    if (confirmAnswer) confirmAnswer(false);
    confirmSeq += 1;
    update(() => ({ confirm: { ...request, seq: confirmSeq, at: clock() } }));
    return new Promise((resolve) => {
      confirmAnswer = resolve;
    });
  }

  function answerConfirm(ok: boolean): void {
    const c = state.confirm;
    if (!c) return;
    // The second click of the double-click that opened the question is no answer.
    if (ok && clock() - c.at < CLICK_GUARD_MS) return;
    const answer = confirmAnswer;
    confirmAnswer = null;
    update(() => ({ confirm: null }));
    answer?.(ok);
  }

  /**
   * Runs a bulk command with the progress bar and Cancel. With `bytes` its
   * figures are bytes and the bar shows how fast they go; `labelOf` names
   * what the command says it is on now (null keeps the label).
   */
  async function bulk<T>(
    label: string,
    total: number,
    start: (onProgress: ipc.ProgressListener) => Running<T>,
    options: { bytes?: boolean; labelOf?: (current: string) => string | null } = {},
  ) {
    const { bytes = false, labelOf } = options;
    const meter = bytes ? createRateMeter() : null;
    update(() => ({
      working: true,
      progress: { label, done: 0, total, cancelling: false, ...(bytes ? { bytes, rate: null } : {}) },
    }));
    const call = start((done, all, current) => {
      const named = current !== undefined && labelOf ? labelOf(current) : null;
      const rate = meter && all > 0 ? meter.sample(done, clock()) : null;
      update((s) =>
        s.progress
          ? {
              progress: {
                ...s.progress,
                done,
                total: all,
                ...(named ? { label: named } : {}),
                ...(meter ? { rate } : {}),
              },
            }
          : {},
      );
    });
    running = call as Running<unknown>;
    try {
      return await call.result;
    } finally {
      running = null;
      update(() => ({ working: false, progress: null }));
    }
  }

  /** Asks the bulk action under way to stop after its current item. */
  function cancelBulk(): void {
    if (!running || !state.progress || state.progress.cancelling) return;
    update((s) => (s.progress ? { progress: { ...s.progress, cancelling: true } } : {}));
    running.cancel();
  }

  return {
    words,
    now,
    clock,
    select,
    getState,
    derived,
    update,
    subscribe,
    showToast,
    noteDeparted,
    markUndoing,
    withErrorToast,
    once,
    disarm,
    confirmSecondClick,
    ask,
    answerConfirm,
    bulk,
    cancelBulk,
    undoLast,
  };
}
