// @vitest-environment happy-dom
// The window from the keyboard: the tab strip and the table are one Tab
// stop each with their keys inside, the window's shortcuts act on the rows
// in view, and the keyboard never leaves the place of a row that left.
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/ipc';
import type { ModelEntry } from '../src/lib/types';
import { Root } from '../src/Root';
import { UNDO_KEY_MS } from '../src/state/kit';
import { createStore } from '../src/state/store';
import { fakeDisk } from './fakeDisk';
import { fakeBridge, type Handler, LINUX_UA, model } from './helpers';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setBridge(null);
});

/** Lets time pass in short steps, with the page's answers and redraws in between. */
async function wait(ms = 0) {
  let left = ms;
  do {
    const step = Math.min(left, 250);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(step);
    });
    left -= step;
  } while (left > 0);
}

function models(n: number, over: (i: number) => Partial<ModelEntry> = () => ({})): ModelEntry[] {
  // Largest first, so that the table's order is the list's.
  return Array.from({ length: n }, (_, i) =>
    model({ id: `m${i}`, name: `model-${i}`, sizeBytes: (1000 - i) * 1_000_000, ...over(i) }),
  );
}

async function mount(list: ModelEntry[], handlers: Record<string, Handler> = {}) {
  const disk = fakeDisk(list);
  const fake = fakeBridge({ ...disk.handlers, ...handlers });
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA });
  const view = render(<Root store={store} />);
  await act(() => store.actions.scan());
  await wait();
  const $ = (sel: string) => view.container.querySelector<HTMLElement>(sel);
  const $$ = (sel: string) => [...view.container.querySelectorAll<HTMLElement>(sel)];
  const row = (id: string) => $(`tbody tr[data-id="${id}"]`)!;
  const focusedId = () => (document.activeElement as HTMLElement | null)?.closest?.('tr')?.dataset.id ?? null;
  /** A key on what has the keyboard; whether the page let the web view have it. */
  const press = async (key: string, mods: { ctrlKey?: boolean; shiftKey?: boolean } = {}) => {
    const passed = fireEvent.keyDown(document.activeElement ?? document.body, { key, ...mods });
    await wait();
    return passed;
  };
  return { fake, disk, store, view, $, $$, row, focusedId, press };
}

describe('the tab strip', () => {
  it('is one Tab stop whose arrows, Home and End go from tab to tab and show it', async () => {
    const { $$, $, press } = await mount(models(3));
    const stops = () => $$('[role="tab"]').filter((t) => t.tabIndex === 0);
    expect(stops().map((t) => t.dataset.tab)).toEqual(['all']);
    $('[data-tab="all"]')!.focus();
    expect(await press('ArrowRight')).toBe(false);
    expect(document.activeElement).toBe($('[data-tab="ollama"]'));
    expect($('[data-tab="ollama"]')!.getAttribute('aria-selected')).toBe('true');
    expect(stops().map((t) => t.dataset.tab)).toEqual(['ollama']);
    await press('End');
    expect((document.activeElement as HTMLElement).dataset.tab).toBe('trash');
    await press('ArrowRight');
    expect((document.activeElement as HTMLElement).dataset.tab).toBe('all');
    await press('ArrowLeft');
    expect((document.activeElement as HTMLElement).dataset.tab).toBe('trash');
    await press('Home');
    expect((document.activeElement as HTMLElement).dataset.tab).toBe('all');
    expect($('[data-tab="all"]')!.getAttribute('aria-selected')).toBe('true');
  });
});

describe('the table from the keyboard', () => {
  it("is one Tab stop: the rows' boxes and buttons are out of the Tab order", async () => {
    const { $$ } = await mount(models(4));
    expect($$('tbody tr').filter((tr) => tr.tabIndex === 0)).toHaveLength(1);
    expect($$('tbody tr')[0]!.tabIndex).toBe(0);
    const inside = $$('tbody tr button, tbody tr [role="checkbox"]');
    expect(inside.length).toBeGreaterThan(8);
    expect(inside.filter((el) => el.tabIndex !== -1)).toEqual([]);
  });

  it('moves the focused row with the arrows, Home, End and the page keys, drawing the row it reaches', async () => {
    const { $$, row, focusedId, press } = await mount(models(120));
    // Only the rows in sight and a few more are drawn.
    expect(row('m119')).toBeNull();
    row('m0').focus();
    expect(await press('ArrowDown')).toBe(false);
    expect(focusedId()).toBe('m1');
    expect(row('m1').tabIndex).toBe(0);
    expect(row('m0').tabIndex).toBe(-1);
    await press('ArrowUp');
    await press('ArrowUp');
    expect(focusedId()).toBe('m0');
    expect(await press('End')).toBe(false);
    expect(focusedId()).toBe('m119');
    expect(
      $$('tbody tr')
        .filter((tr) => tr.tabIndex === 0)
        .map((tr) => tr.dataset.id),
    ).toEqual(['m119']);
    await press('PageUp');
    // Not laid out here, the table takes 1000 px to be in sight: 19 rows of 52 px make a page less one.
    expect(focusedId()).toBe('m101');
    await press('PageDown');
    expect(focusedId()).toBe('m119');
    expect(await press('Home')).toBe(false);
    expect(focusedId()).toBe('m0');
  });

  it('selects the focused row with Space and opens its menu with Enter; Escape gives the keyboard back', async () => {
    const { $, row, focusedId, press } = await mount(models(3));
    row('m1').focus();
    expect(await press(' ')).toBe(false);
    expect(row('m1').classList.contains('row--selected')).toBe(true);
    expect($('.footer__info')!.textContent).toContain('1 model selected');
    await press(' ');
    expect(row('m1').classList.contains('row--selected')).toBe(false);

    expect(await press('Enter')).toBe(false);
    const items = () => [...document.querySelectorAll<HTMLElement>('.context-menu__item')];
    expect(items().map((b) => b.textContent)).toEqual([
      'Show in file manager',
      'Move to external drive…',
      'Keep on this disk',
      'Move to Trash',
      'Copy path',
    ]);
    expect(document.querySelector('.context-menu')!.getAttribute('aria-label')).toBe('model-1');
    expect(document.activeElement).toBe(items()[0]);
    await press('ArrowDown');
    expect(document.activeElement).toBe(items()[1]);
    await press('End');
    expect(document.activeElement).toBe(items()[4]);
    await press('Home');
    expect(document.activeElement).toBe(items()[0]);
    await press('Escape');
    expect(document.querySelector('.context-menu')).toBeNull();
    expect(focusedId()).toBe('m1');
    expect(document.activeElement).toBe(row('m1'));
  });

  it('Delete trashes the focused row when nothing is selected; the keyboard goes to the row in its place', async () => {
    const { fake, $, row, focusedId, press } = await mount(models(4));
    row('m1').focus();
    expect(await press('Delete')).toBe(false);
    await wait(100);
    expect(fake.callsOf('move_models_to_trash').map((c) => c.args.modelIds)).toEqual([['m1']]);
    expect(row('m1')).toBeNull();
    expect(focusedId()).toBe('m2');
    expect(row('m2').tabIndex).toBe(0);
    expect($('.toast__message')!.textContent).toBe('Moved 1 model (999.0 MB) to Trash');
  });

  it('Delete trashes the selection with the footer’s question, from wherever the keyboard is in the table', async () => {
    const list = models(12);
    const { fake, $, $$, row, focusedId, press } = await mount(list);
    row('m0').focus();
    await press('a', { ctrlKey: true });
    await press('Delete');
    expect($('.dialog__title')!.textContent).toBe('Move 12 models to Trash?');
    expect(fake.callsOf('move_models_to_trash')).toHaveLength(0);
    // The safe answer has the keyboard; the shortcuts wait for the answer.
    expect(document.activeElement).toBe($('.dialog__cancel'));
    await press('Delete');
    await wait(1000);
    fireEvent.click($('.dialog__confirm')!);
    await wait(100);
    expect(fake.callsOf('move_models_to_trash')).toHaveLength(1);
    expect((fake.callsOf('move_models_to_trash')[0]!.args.modelIds as string[]).sort()).toEqual(
      list.map((m) => m.id).sort(),
    );
    // Under All the trashed models are listed as in the trash: the first of them is in the place the keyboard was.
    const ids = $$('tbody tr').map((tr) => tr.dataset.id);
    expect(ids.filter((id) => list.some((m) => m.id === id))).toEqual([]);
    expect(focusedId()).toBe(ids[0]);
  });

  it('asks first before Delete trashes a Risky focused row, and keeps the keyboard on the row when the answer is no', async () => {
    const { fake, $, row, focusedId, press } = await mount(models(3, (i) => (i === 1 ? { deleteRisk: 'Risky' } : {})));
    row('m1').focus();
    await press('Delete');
    expect($('.dialog__title')!.textContent).toBe('Move 1 model to Trash?');
    await press('Escape');
    expect($('.dialog')).toBeNull();
    expect(fake.callsOf('move_models_to_trash')).toHaveLength(0);
    expect(focusedId()).toBe('m1');
  });

  it("after Enter on a row's Trash button the keyboard stays in the row's place", async () => {
    const { row, focusedId } = await mount(models(4));
    const button = row('m1').querySelector<HTMLElement>('.action-btn--trash')!;
    button.focus();
    // A key on a button clicks it with no pointer (detail 0).
    fireEvent.click(button, { detail: 0 });
    await wait(100);
    expect(row('m1')).toBeNull();
    expect(focusedId()).toBe('m2');
  });

  it('gives the keyboard to the placeholder that holds a row’s place under the pointer; Enter is its Undo', async () => {
    const { disk, $, row, focusedId, press } = await mount(models(4));
    fireEvent.pointerMove($('.table-wrap')!, { clientX: 10, clientY: 10 });
    row('m1').focus();
    await press('Delete');
    await wait(100);
    expect(focusedId()).toBe('gone:m1');
    expect(document.activeElement!.textContent).toContain('model-1 moved to Trash');
    expect(disk.trashedIds()).toEqual(['m1']);
    expect(await press('Enter')).toBe(false);
    await wait(100);
    expect(disk.trashedIds()).toEqual([]);
    // The row is back in its place, and has the keyboard.
    expect(focusedId()).toBe('m1');
  });
});

describe('the window’s shortcuts', () => {
  it('Ctrl+A selects every row in view, never the page’s text; in the filter it is the field’s own', async () => {
    const { $, $$, press } = await mount(models(5));
    document.body.focus();
    expect(await press('a', { ctrlKey: true })).toBe(false);
    expect($$('.row--selected')).toHaveLength(5);
    // Again: still every row, not a toggle.
    await press('a', { ctrlKey: true });
    expect($$('.row--selected')).toHaveLength(5);
    act(() => (document.activeElement as HTMLElement).blur());
    fireEvent.click($('thead .checkbox')!);
    await wait();
    expect($$('.row--selected')).toHaveLength(0);
    const input = $('#filter') as HTMLInputElement;
    input.focus();
    expect(await press('a', { ctrlKey: true })).toBe(true);
    expect($$('.row--selected')).toHaveLength(0);
  });

  it('in the Trash view, Ctrl+A selects every entry in view and Space the focused one', async () => {
    const { $, $$, row, press } = await mount(models(3));
    row('m0').focus();
    await press('Delete');
    await wait(100);
    row('m1').focus();
    await press('Delete');
    await wait(100);
    fireEvent.click($('[data-tab="trash"]')!);
    await wait();
    const rows = $$('tbody tr');
    expect(rows).toHaveLength(2);
    rows[0]!.focus();
    await press(' ');
    expect($$('.row--selected').map((tr) => tr.dataset.id)).toEqual([rows[0]!.dataset.id]);
    await press('a', { ctrlKey: true });
    expect($$('.row--selected')).toHaveLength(2);
    expect($('.footer__info')!.textContent).toContain('2 items selected');
    // Delete never deletes for good: the Trash view's footer asks for that.
    await press('Delete');
    expect($('.dialog')).toBeNull();
  });

  it('Ctrl+Z undoes the last action for 30 seconds, after its toast has gone, and not after', async () => {
    const { disk, $, row, press } = await mount(models(3));
    row('m0').focus();
    await press('Delete');
    await wait(100);
    expect(disk.trashedIds()).toEqual(['m0']);
    // The toast with Undo goes after 8 seconds; Ctrl+Z still undoes.
    await wait(20_000);
    expect($('.toast')).toBeNull();
    expect(await press('z', { ctrlKey: true })).toBe(false);
    await wait(100);
    expect(disk.trashedIds()).toEqual([]);
    await wait(100);
    // Undone once: a second Ctrl+Z has nothing left to undo.
    await press('z', { ctrlKey: true });
    await wait(100);
    expect(disk.trashedIds()).toEqual([]);

    row('m1').focus();
    await press('Delete');
    await wait(100);
    expect(disk.trashedIds()).toEqual(['m1']);
    await wait(UNDO_KEY_MS + 1000);
    expect(await press('z', { ctrlKey: true })).toBe(false);
    await wait(100);
    expect(disk.trashedIds()).toEqual(['m1']);
  });

  it('F5 and Ctrl+R scan again', async () => {
    const { fake, press } = await mount(models(2));
    document.body.focus();
    expect(await press('F5')).toBe(false);
    await wait(100);
    expect(fake.callsOf('scan_all')).toHaveLength(2);
    expect(await press('r', { ctrlKey: true })).toBe(false);
    await wait(100);
    expect(fake.callsOf('scan_all')).toHaveLength(3);
  });

  it('no shortcut fires while a question is open or while typing in the filter, but Escape does', async () => {
    const { fake, $, $$, row, press } = await mount(models(3, (i) => (i === 0 ? { deleteRisk: 'Risky' } : {})));
    row('m0').focus();
    await press('Delete');
    expect($('.dialog')).not.toBeNull();
    for (const [key, ctrlKey] of [
      ['a', true],
      ['z', true],
      ['F5', false],
      ['Delete', false],
      ['f', true],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key, ctrlKey });
    }
    await wait(100);
    expect($$('.row--selected')).toHaveLength(0);
    expect(fake.callsOf('scan_all')).toHaveLength(1);
    expect(document.activeElement).toBe($('.dialog__cancel'));
    await press('Escape');
    expect($('.dialog')).toBeNull();

    const input = $('#filter') as HTMLInputElement;
    input.focus();
    fireEvent.input(input, { target: { value: 'model' } });
    await wait();
    for (const [key, ctrlKey] of [
      ['a', true],
      ['z', true],
      ['F5', false],
      ['Delete', false],
    ] as const) {
      fireEvent.keyDown(input, { key, ctrlKey });
    }
    await wait(100);
    expect($$('.row--selected')).toHaveLength(0);
    expect(fake.callsOf('scan_all')).toHaveLength(1);
    expect(fake.callsOf('move_models_to_trash')).toHaveLength(0);
    await press('Escape');
    expect(input.value).toBe('');
  });
});
