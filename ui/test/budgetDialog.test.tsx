// @vitest-environment happy-dom
// "Free up space…" beside the usage bar: the dialog's ask, its plan as a
// ticked list, Apply with the progress line and Cancel, and what the page
// reads again after; the pins of the row menu, and the question a trash of
// pinned rows asks.
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge, type Bridge, type ProgressListener } from '../src/ipc';
import { GB } from '../src/lib/budget';
import type { ModelEntry } from '../src/lib/types';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult } from './helpers';

let clockMs = 1_000_000;
const NOW_MS = Date.UTC(2025, 5, 1);
const nowS = NOW_MS / 1000;
const DAY = 86_400;

afterEach(() => {
  cleanup();
  setBridge(null);
});

const old = model({ id: 'old', name: 'llama-old', sizeBytes: 150 * GB, lastUsed: nowS - 100 * DAY });
const mid = model({ id: 'mid', name: 'qwen-mid', sizeBytes: 62 * GB, lastUsed: nowS - 40 * DAY });
const fresh = model({ id: 'fresh', name: 'mistral-new', sizeBytes: 30 * GB, lastUsed: nowS - DAY });
const kept = model({ id: 'kept', name: 'kept-one', sizeBytes: 20 * GB, lastUsed: nowS - 300 * DAY });

const PLAN = {
  items: [
    {
      modelId: 'old',
      name: 'llama-old',
      diskBytes: 150 * GB,
      lastUsed: nowS - 100 * DAY,
      reason: 'Last used 100 days ago',
    },
    {
      modelId: 'mid',
      name: 'qwen-mid',
      diskBytes: 62 * GB,
      lastUsed: nowS - 40 * DAY,
      reason: 'Last used 40 days ago',
    },
  ],
  freesBytes: 212 * GB,
  afterBytes: 50 * GB,
  skipped: [{ modelId: 'kept', reason: 'Pinned' }],
};

/** A long command under way in the fake: its progress listener, how to end it, and Cancel's count. */
interface Pending {
  args: Record<string, unknown>;
  report: ProgressListener;
  finish: (answer: unknown) => void;
  cancelled: number;
}

async function mount(models: ModelEntry[], handlers: Record<string, Handler> = {}) {
  const pending: Pending[] = [];
  let pinned: string[] = ['kept'];
  const fake = fakeBridge({
    scan_all: () => scanResult(models),
    get_preferences: () => ({ includeLoose: false, lastMoveDestination: '/mnt/cold', pinnedModels: pinned }),
    pin_models: (args) => {
      const ids = args.modelIds as string[];
      pinned = args.pinned ? [...new Set([...pinned, ...ids])] : pinned.filter((id) => !ids.includes(id));
      return { done: ids, failed: [] };
    },
    plan_budget: () => PLAN,
    pick_move_destination_folder: () => '/mnt/cold',
    ...handlers,
  });
  // apply_budget_plan stays under way until the test ends it.
  const bridge: Bridge = (command, args, onProgress) => {
    if (command !== 'apply_budget_plan') return fake.bridge(command, args, onProgress);
    fake.calls.push({ command, args });
    let finish!: (answer: unknown) => void;
    const result = new Promise((resolve) => {
      finish = resolve;
    }) as Promise<unknown> & { cancel?: () => void };
    const call: Pending = { args, report: onProgress!, finish, cancelled: 0 };
    result.cancel = () => (call.cancelled += 1);
    pending.push(call);
    return result;
  };
  setBridge(bridge);
  const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs, now: () => new Date(NOW_MS) });
  const view = render(<Root store={store} />);
  const $ = <E extends Element = HTMLElement>(sel: string) => document.querySelector<E>(sel) as E | null;
  const $$ = (sel: string) => [...document.querySelectorAll<HTMLElement>(sel)];
  await act(() => store.actions.init());
  fireEvent.click($('.topbar__scan-btn')!);
  await waitFor(() => expect($('.model-table')).not.toBeNull());
  return { fake, store, view, $, $$, pending };
}

async function openAndPlan(t: Awaited<ReturnType<typeof mount>>, amount = '250') {
  fireEvent.click(t.$('.disk-legend__free')!);
  await waitFor(() => expect(t.$('.budget-dialog')).not.toBeNull());
  fireEvent.input(t.$('#budget-amount')!, { target: { value: amount } });
  fireEvent.submit(t.$('.budget__ask')!);
  await waitFor(() => expect(t.$('.budget__summary')).not.toBeNull());
}

describe('Free up space', () => {
  it('is a dialog opened beside the usage bar, with the keyboard on the size and the remembered cold folder', async () => {
    const t = await mount([old, mid, fresh, kept]);
    const filter = t.$('#filter')!;
    filter.focus();
    fireEvent.click(t.$('.disk-legend__free')!);
    await waitFor(() => expect(t.$('.budget-dialog')).not.toBeNull());
    const dialog = t.$('.budget-dialog')!;
    expect(dialog.getAttribute('role')).toBe('dialog');
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)!.textContent).toBe('Free up space');
    expect(document.activeElement).toBe(t.$('#budget-amount'));
    expect(t.$('.budget__folder .preferences__path')!.textContent).toBe('/mnt/cold');
    // Nothing to apply before a plan.
    expect(t.$<HTMLButtonElement>('.budget__apply')!.disabled).toBe(true);
    // The window's shortcuts wait while it is open; Tab goes round its own controls.
    expect(fireEvent.keyDown(document.activeElement!, { key: 'a', ctrlKey: true })).toBe(true);
    const apply = t.$<HTMLButtonElement>('.budget__apply')!;
    const close = [...dialog.querySelectorAll<HTMLButtonElement>('.dialog__buttons button')][0]!;
    close.focus();
    fireEvent.keyDown(close, { key: 'Tab' });
    // Apply is disabled, so Tab goes round to the first control, the checked "budget" choice.
    expect(apply.disabled).toBe(true);
    expect(document.activeElement).toBe(dialog.querySelector('input[value="budget"]'));
    fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await waitFor(() => expect(t.$('.budget-dialog')).toBeNull());
    expect(document.activeElement).toBe(filter);
  });

  it('refuses a size that is no size, and asks the core for a plan with the budget and the cold folder', async () => {
    const t = await mount([old, mid, fresh, kept]);
    fireEvent.click(t.$('.disk-legend__free')!);
    await waitFor(() => expect(t.$('.budget-dialog')).not.toBeNull());
    fireEvent.input(t.$('#budget-amount')!, { target: { value: '-3' } });
    fireEvent.submit(t.$('.budget__ask')!);
    await waitFor(() => expect(t.$('.budget__error')?.textContent).toBe('Give a size in GB above 0'));
    expect(t.fake.callsOf('plan_budget')).toHaveLength(0);

    fireEvent.input(t.$('#budget-amount')!, { target: { value: '250' } });
    expect(t.$('.budget__error')).toBeNull();
    fireEvent.submit(t.$('.budget__ask')!);
    await waitFor(() => expect(t.$('.budget__summary')).not.toBeNull());
    expect(t.fake.callsOf('plan_budget').map((c) => c.args)).toEqual([
      {
        budgetBytes: 250 * GB,
        freeBytes: 0,
        target: 'cold',
        coldDir: '/mnt/cold',
        includeLoose: false,
        olderThanDays: 0,
      },
    ]);
    expect(t.$('.budget__summary')!.textContent).toBe('frees 212 GB; the stores then take 50 GB of your 250 GB budget');
    // Each line: the model, its last use as the Last used column writes it, its size; all ticked.
    const lines = t
      .$$('.budget__item')
      .map((li) => [
        li.querySelector('.budget__name')!.textContent,
        li.querySelector('.budget__used')!.textContent,
        li.querySelector('.budget__size')!.textContent,
        li.querySelector('[role="checkbox"]')!.getAttribute('aria-checked'),
      ]);
    expect(lines).toEqual([
      ['llama-old', '3 months ago', '150.00 GB', 'true'],
      ['qwen-mid', '1 month ago', '62.00 GB', 'true'],
    ]);
    // What the plan leaves where it is, and why.
    expect(t.$$('.budget__skipped-item').map((li) => li.textContent)).toEqual(['kept-onePinned']);

    // "Free X GB" asks with freeBytes, and its summary says so.
    fireEvent.click(t.$('input[value="free"]')!);
    expect(t.$('.budget__summary')).toBeNull();
    fireEvent.input(t.$('#budget-amount')!, { target: { value: '200' } });
    fireEvent.click(t.$('input[value="trash"]')!);
    fireEvent.submit(t.$('.budget__ask')!);
    await waitFor(() => expect(t.$('.budget__summary')).not.toBeNull());
    expect(t.fake.callsOf('plan_budget')[1]!.args).toMatchObject({
      budgetBytes: 0,
      freeBytes: 200 * GB,
      target: 'trash',
      coldDir: '',
    });
    expect(t.$('.budget__summary')!.textContent).toBe(
      'frees 212 GB of the 200 GB you asked for; the stores then take 50 GB',
    );
  });

  it('shows why the core refused the plan', async () => {
    const t = await mount([old], {
      plan_budget: () => {
        throw { code: 65540, message: '/mnt/cold is on the same disk; moving there frees nothing' };
      },
    });
    fireEvent.click(t.$('.disk-legend__free')!);
    await waitFor(() => expect(t.$('.budget-dialog')).not.toBeNull());
    fireEvent.input(t.$('#budget-amount')!, { target: { value: '10' } });
    fireEvent.submit(t.$('.budget__ask')!);
    await waitFor(() =>
      expect(t.$('.budget__error')?.textContent).toBe('/mnt/cold is on the same disk; moving there frees nothing'),
    );
    expect(t.$<HTMLButtonElement>('.budget__apply')!.disabled).toBe(true);
  });

  it('applies only the ticked lines to the trash, with progress and Cancel, then reads everything again', async () => {
    const t = await mount([old, mid, fresh, kept]);
    await openAndPlan(t);
    fireEvent.click(t.$('input[value="trash"]')!);
    fireEvent.submit(t.$('.budget__ask')!);
    await waitFor(() => expect(t.$('.budget__summary')).not.toBeNull());
    // Untick the second line: the summary counts the first only.
    fireEvent.click(t.$$('.budget__item [role="checkbox"]')[1]!);
    expect(t.$('.budget__summary')!.textContent).toBe(
      'frees up to 150 GB; the stores then take 112 GB of your 250 GB budget',
    );
    const before = { scans: t.fake.callsOf('scan_all').length, trash: t.fake.callsOf('scan_trash').length };
    fireEvent.click(t.$('.budget__apply')!);
    await waitFor(() => expect(t.pending).toHaveLength(1));
    expect(t.pending[0]!.args).toEqual({ planItems: ['old'], target: 'trash', coldDir: '', createSymlink: true });
    // The dialog gives way to the progress line of the footer, with its Cancel.
    await waitFor(() => expect(t.$('.budget-dialog')).toBeNull());
    act(() => t.pending[0]!.report(0, 1));
    await waitFor(() => expect(t.$('.footer__cancel-btn')).not.toBeNull());
    expect(t.store.getState().progress).toMatchObject({ label: 'Moving 1 model to Trash', done: 0, total: 1 });
    act(() => t.pending[0]!.finish({ done: ['old'], skipped: [], freedBytes: 150 * GB }));
    await waitFor(() => expect(t.store.getState().toast?.message).toBe('Moved 1 model (150.00 GB) to Trash'));
    expect(t.store.getState().progress).toBeNull();
    expect(t.store.getState().departed.get('old')?.text).toBe('llama-old moved to Trash');
    await waitFor(() => expect(t.fake.callsOf('scan_all').length).toBe(before.scans + 1));
    expect(t.fake.callsOf('scan_trash').length).toBeGreaterThan(before.trash);
    expect(t.fake.callsOf('get_move_log').length).toBeGreaterThan(1);
  });

  it('Cancel stops after the current model and the toast says what was done and what was not', async () => {
    const t = await mount([old, mid, fresh, kept]);
    await openAndPlan(t);
    fireEvent.click(t.$('.budget__choose')!);
    await waitFor(() => expect(t.fake.callsOf('pick_move_destination_folder')).toHaveLength(1));
    await waitFor(() => expect(t.fake.callsOf('plan_budget')).toHaveLength(2));
    await waitFor(() => expect(t.$('.budget__summary')).not.toBeNull());
    fireEvent.click(t.$('.budget__apply')!);
    await waitFor(() => expect(t.pending).toHaveLength(1));
    // The folder was chosen with the picker in this run: no second picker.
    expect(t.fake.callsOf('pick_move_destination_folder')).toHaveLength(1);
    expect(t.pending[0]!.args).toEqual({
      planItems: ['old', 'mid'],
      target: 'cold',
      coldDir: '/mnt/cold',
      createSymlink: true,
    });
    act(() => t.pending[0]!.report(10 * GB, 212 * GB, old.primaryPath));
    expect(t.store.getState().progress).toMatchObject({ label: 'Moving llama-old', bytes: true });
    act(() => t.store.actions.cancelBulk());
    expect(t.pending[0]!.cancelled).toBe(1);
    expect(t.store.getState().progress?.cancelling).toBe(true);
    act(() =>
      t.pending[0]!.finish({
        done: ['old'],
        skipped: [{ modelId: 'mid', reason: 'Cancelled.' }],
        freedBytes: 150 * GB,
      }),
    );
    await waitFor(() =>
      expect(t.store.getState().toast?.message).toBe(
        'Stopped: Corvane freed 150.00 GB: moved 1 model to /mnt/cold · links left in place',
      ),
    );
    expect(t.store.getState().toast?.type).toBe('info');
    expect(t.store.getState().departed.has('mid')).toBe(false);
  });

  it('confirms a remembered cold folder with the picker before the first move of the run', async () => {
    const t = await mount([old, mid]);
    await openAndPlan(t);
    fireEvent.click(t.$('.budget__apply')!);
    await waitFor(() => expect(t.fake.callsOf('pick_move_destination_folder')).toHaveLength(1));
    await waitFor(() => expect(t.pending).toHaveLength(1));
    act(() =>
      t.pending[0]!.finish({
        done: ['old'],
        skipped: [{ modelId: 'mid', reason: 'Changed since the plan was made' }],
        freedBytes: 150 * GB,
      }),
    );
    await waitFor(() =>
      expect(t.store.getState().toast?.message).toBe(
        'Corvane freed 150.00 GB: moved 1 model to /mnt/cold · links left in place. 1 skipped (qwen-mid: Changed since the plan was made)',
      ),
    );
  });

  it('makes the plan again, and moves nothing, when the picker gives another folder', async () => {
    const t = await mount([old, mid], { pick_move_destination_folder: () => '/mnt/other' });
    await openAndPlan(t);
    fireEvent.click(t.$('.budget__apply')!);
    await waitFor(() => expect(t.fake.callsOf('plan_budget')).toHaveLength(2));
    expect(t.fake.callsOf('plan_budget')[1]!.args.coldDir).toBe('/mnt/other');
    await waitFor(() => expect(t.$('.budget__summary')).not.toBeNull());
    expect(t.pending).toHaveLength(0);
    expect(t.$('.budget__folder .preferences__path')!.textContent).toBe('/mnt/other');
  });
});

describe('pins', () => {
  async function menuOf(t: Awaited<ReturnType<typeof mount>>, id: string) {
    const cell = t.$(`tr[data-id="${id}"] .cell-name__text`)!;
    cell.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));
    await waitFor(() => expect(t.$('.context-menu')).not.toBeNull());
    return t.$$('.context-menu__item');
  }

  it('shows a pin on a pinned row and pins and unpins from the row menu', async () => {
    const t = await mount([old, kept]);
    const mark = t.$('tr[data-id="kept"] .pin-mark')!;
    expect(mark.getAttribute('aria-label')).toBe('Kept on this disk (pinned): a budget never moves it');
    expect(mark.getAttribute('title')).toBe('Kept on this disk (pinned): a budget never moves it');
    expect(t.$('tr[data-id="old"] .pin-mark')).toBeNull();

    const items = await menuOf(t, 'old');
    fireEvent.click(items.find((b) => b.textContent === 'Keep on this disk')!);
    await waitFor(() => expect(t.$('tr[data-id="old"] .pin-mark')).not.toBeNull());
    expect(t.fake.callsOf('pin_models').map((c) => c.args)).toEqual([{ modelIds: ['old'], pinned: true }]);
    expect(t.store.getState().toast?.message).toBe('llama-old is kept on this disk');

    const again = await menuOf(t, 'old');
    expect(again.map((b) => b.textContent)).toContain('Allow moving off this disk');
    expect(again.map((b) => b.textContent)).not.toContain('Keep on this disk');
    fireEvent.click(again.find((b) => b.textContent === 'Allow moving off this disk')!);
    await waitFor(() => expect(t.$('tr[data-id="old"] .pin-mark')).toBeNull());
    expect(t.fake.callsOf('pin_models')[1]!.args).toEqual({ modelIds: ['old'], pinned: false });
  });

  it('says why a pin failed', async () => {
    const t = await mount([old], {
      pin_models: (args) => ({
        done: [],
        failed: [{ modelId: (args.modelIds as string[])[0], error: 'Cannot write' }],
      }),
    });
    const items = await menuOf(t, 'old');
    fireEvent.click(items.find((b) => b.textContent === 'Keep on this disk')!);
    await waitFor(() => expect(t.store.getState().toast?.message).toBe('1 model could not be pinned: Cannot write'));
    expect(t.$('tr[data-id="old"] .pin-mark')).toBeNull();
  });

  it('asks before trashing a selection that holds pinned rows, naming them, and trashes nothing on No', async () => {
    const t = await mount([old, mid, kept], {
      move_models_to_trash: (args) => ({
        success: true,
        deletedPaths: [old, mid, kept]
          .filter((m) => (args.modelIds as string[]).includes(m.id))
          .map((m) => m.primaryPath),
        error: null,
        entryIds: [],
      }),
    });
    act(() => t.store.actions.toggleAll(['old', 'kept']));
    const first = t.store.actions.trashSelected();
    await waitFor(() => expect(t.$('[role="alertdialog"]')).not.toBeNull());
    expect(t.$$('.dialog__detail').map((d) => d.textContent)).toContain(
      '1 of them is kept on this disk (pinned): kept-one',
    );
    expect(t.fake.callsOf('move_models_to_trash')).toHaveLength(0);
    clockMs += 1000;
    fireEvent.click(t.$('.dialog__cancel')!);
    await first;
    expect(t.fake.callsOf('move_models_to_trash')).toHaveLength(0);

    // A selection without pinned rows goes at once, as before.
    act(() => t.store.actions.toggleAll(['old', 'kept']));
    act(() => t.store.actions.toggleAll(['mid']));
    expect(t.store.derived().selectedRows.map((r) => r.id)).toEqual(['mid']);
    await t.store.actions.trashSelected();
    expect(t.$('[role="alertdialog"]')).toBeNull();
    expect(t.fake.callsOf('move_models_to_trash').map((c) => c.args.modelIds)).toEqual([['mid']]);
  });

  it('asks before trashing a single pinned row too', async () => {
    const t = await mount([kept], { move_to_trash: () => ({ success: true, deletedPaths: [], error: null }) });
    const pending = t.store.actions.trashOne(t.store.derived().rows[0]!);
    await waitFor(() => expect(t.$('[role="alertdialog"]')).not.toBeNull());
    expect(t.$$('.dialog__detail').map((d) => d.textContent)).toContain(
      '1 of them is kept on this disk (pinned): kept-one',
    );
    clockMs += 1000;
    fireEvent.click(t.$('.dialog__cancel')!);
    await pending;
    expect(t.fake.callsOf('move_to_trash')).toHaveLength(0);
    expect(t.fake.callsOf('move_models_to_trash')).toHaveLength(0);
  });
});
