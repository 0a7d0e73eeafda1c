// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/ipc';
import type { ModelEntry } from '../src/lib/types';
import { Root } from '../src/Root';
import { installDesktopBehaviour } from '../src/state/desktop';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult, trashEntry } from './helpers';

const MB = 1_000_000;
let clockMs = 1_000_000;

afterEach(() => {
  cleanup();
  setBridge(null);
});

async function mount(models: ModelEntry[], handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge({ scan_all: () => scanResult(models), ...handlers });
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs });
  const view = render(<Root store={store} />);
  const $ = <E extends Element = HTMLElement>(sel: string) => view.container.querySelector<E>(sel) as E | null;
  const $$ = (sel: string) => [...view.container.querySelectorAll<HTMLElement>(sel)];
  await act(() => store.actions.init());
  if (models.length > 0) {
    fireEvent.click($('.topbar__scan-btn')!);
    await waitFor(() => expect($('.model-table')).not.toBeNull());
  }
  return { fake, store, $, $$ };
}

describe('keyboard and switch', () => {
  it('toggles the loose-file switch from its label', async () => {
    const { $ } = await mount([]);
    fireEvent.click($('.topbar__toggle-label')!);
    await waitFor(() => expect($('.toggle')!.getAttribute('aria-checked')).toBe('true'));
    fireEvent.click($('.topbar__toggle-label')!);
    await waitFor(() => expect($('.toggle')!.getAttribute('aria-checked')).toBe('false'));
  });

  it('Ctrl+F focuses the filter, Escape clears it', async () => {
    const { $ } = await mount([model({ name: 'alpha' }), model({ name: 'beta' })]);
    const input = $<HTMLInputElement>('.searchbar__input')!;
    fireEvent.keyDown(document, { key: 'f', ctrlKey: true });
    expect(document.activeElement).toBe(input);
    fireEvent.input(input, { target: { value: 'alp' } });
    await waitFor(() => expect($('.searchbar__count')!.textContent).toBe('1 of 2'));
    fireEvent.keyDown(input, { key: 'Escape' });
    await waitFor(() => expect(input.value).toBe(''));
    expect($('.searchbar__count')).toBeNull();
  });
});

describe('rows', () => {
  it('name their action buttons after the row and show the path in the name tooltip', async () => {
    const { $ } = await mount([
      model({ id: 'a', name: 'step-15000', primaryPath: '/home/alice/runs/a/step.bin', description: 'Run A' }),
    ]);
    const labels = [...$('tr[data-id="a"] .col-actions')!.querySelectorAll('button')].map((b) =>
      b.getAttribute('aria-label'),
    );
    expect(labels).toEqual(['Show step-15000', 'Move step-15000', 'Trash step-15000']);
    expect($('tr[data-id="a"] .cell-name__text')!.getAttribute('title')).toBe(
      'step-15000\n/home/alice/runs/a/step.bin',
    );
    expect($('tr[data-id="a"] .cell-name__desc')!.getAttribute('title')).toBe('/home/alice/runs/a/step.bin');
  });

  it('draws only the rows in sight of a very long list', async () => {
    const many = Array.from({ length: 100_000 }, (_, i) => model({ id: `m${i}`, sizeBytes: 100_000 + i }));
    const { $, $$, store } = await mount(many);
    const drawn = $$('tbody tr').length;
    expect(drawn).toBeGreaterThan(10);
    expect(drawn).toBeLessThan(60);
    expect($('tbody')!.style.height).toBe(`${100_000 * 52}px`);
    act(() => store.actions.toggleAll(store.derived().visibleRows.map((r) => r.id)));
    await waitFor(() => expect($('.footer__info')!.textContent).toContain('100000 models selected'), {
      timeout: 20_000,
    });
    // What is checked here is which rows are drawn, not speed (ui/bench measures that): a
    // loaded machine may take longer than the default 5 s to build 100,000 records.
  }, 60_000);
});

describe('row menu', () => {
  it('opens the page menu on a right-click, not the browser one, and acts from it', async () => {
    const { $, fake } = await mount([model({ id: 'a', name: 'alpha', primaryPath: '/home/alice/a.gguf' })], {
      reveal_in_finder: () => null,
    });
    const cell = $('tr[data-id="a"] .cell-name__text')!;
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 20, clientY: 30 });
    cell.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    await waitFor(() => expect(document.querySelector('.context-menu')).not.toBeNull());
    const items = [...document.querySelectorAll('.context-menu__item')].map((b) => b.textContent);
    expect(items).toEqual([
      'Show in file manager',
      'Move to external drive…',
      'Keep on this disk',
      'Move to Trash',
      'Copy path',
    ]);
    fireEvent.click(document.querySelectorAll('.context-menu__item')[0]!);
    await waitFor(() => expect(fake.callsOf('reveal_in_finder')).toHaveLength(1));
    expect(document.querySelector('.context-menu')).toBeNull();
  });

  it('keeps the browser menu away from the page but not from text fields', () => {
    const remove = installDesktopBehaviour(document);
    try {
      const div = document.createElement('div');
      const input = document.createElement('input');
      document.body.append(div, input);
      const onDiv = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      const onInput = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      div.dispatchEvent(onDiv);
      input.dispatchEvent(onInput);
      expect(onDiv.defaultPrevented).toBe(true);
      expect(onInput.defaultPrevented).toBe(false);
      const reload = new KeyboardEvent('keydown', { key: 'F5', bubbles: true, cancelable: true });
      div.dispatchEvent(reload);
      expect(reload.defaultPrevented).toBe(true);
      div.remove();
      input.remove();
    } finally {
      remove();
    }
  });
});

describe('trash view', () => {
  const entries = [
    trashEntry({ id: 'e1', modelName: 'one', sizeBytes: 1 * MB }),
    trashEntry({ id: 'e2', modelName: 'two', sizeBytes: 2 * MB }),
  ];

  it('lists the entries with boxes, restores and deletes the selection, and empties after asking', async () => {
    let left = ['e1', 'e2'];
    const { $, $$, fake } = await mount([], {
      scan_trash: () => entries.filter((e) => left.includes(e.id)),
      restore_many_from_trash: (args) => {
        left = left.filter((id) => !(args.entryIds as string[]).includes(id));
        return { done: args.entryIds, failed: [] };
      },
      delete_many_permanently: (args) => {
        left = left.filter((id) => !(args.entryIds as string[]).includes(id));
        return { done: args.entryIds, failed: [] };
      },
    });
    expect($('.tab[data-tab="trash"]')!.textContent).toBe('Trash2');
    fireEvent.click($('.tab[data-tab="trash"]')!);
    await waitFor(() => expect($('.trash-panel')).not.toBeNull());
    expect($('.trash-panel__empty')!.textContent).toBe("Empty Corvane's trash items (3.0 MB)");
    expect($$('tbody tr.row--in-trash .checkbox')).toHaveLength(2);

    fireEvent.click($('tr[data-id="trash-display-e1"] .checkbox')!);
    await waitFor(() => expect($('.footer__info')!.textContent).toBe('1 item selected · 1.0 MB'));
    fireEvent.click($('.footer__restore-btn')!);
    await waitFor(() => expect($('.toast')!.textContent).toBe('✓Restored successfully'));
    expect(fake.callsOf('restore_many_from_trash')[0]!.args).toEqual({ entryIds: ['e1'] });
    await waitFor(() => expect($$('tbody tr')).toHaveLength(1));

    fireEvent.click($('.trash-panel__empty')!);
    await waitFor(() => expect($('.dialog')).not.toBeNull());
    expect($('.dialog__title')!.textContent).toBe("Empty Corvane's trash items?");
    expect(document.activeElement).toBe($('.dialog__cancel'));
    clockMs += 500;
    fireEvent.click($('.dialog__confirm')!);
    await waitFor(() => expect($('.toast')!.textContent).toBe("✓Emptied Corvane's trash items (2.0 MB)"));
    expect(fake.callsOf('delete_many_permanently')[0]!.args).toEqual({ entryIds: ['e2'] });
    await waitFor(() => expect($('.table-empty__text')!.textContent).toBe("Nothing in Corvane's trash"));
  });
});

describe('problems and progress', () => {
  it('shows the scan problems behind a top-bar button', async () => {
    const { $, $$ } = await mount([model()], {
      scan_all: () => ({ ...scanResult([model()]), errors: ['Cannot parse manifest /m/x: bad', 'b', 'c'] }),
    });
    expect($('.topbar__problems')!.textContent).toBe('⚠ 3 problems');
    fireEvent.click($('.topbar__problems')!);
    await waitFor(() => expect($('.problems')).not.toBeNull());
    expect($$('.problems__text').map((e) => e.textContent)).toEqual(['Cannot parse manifest /m/x: bad', 'b', 'c']);
    fireEvent.click($('.problems__close')!);
    await waitFor(() => expect($('.problems')).toBeNull());
  });

  it('shows a bulk trash as a progress bar with Cancel in the footer', async () => {
    const models = [model({ id: 'a' }), model({ id: 'b' })];
    let cancelled = false;
    const fake = fakeBridge({ scan_all: () => scanResult(models) });
    let report!: (done: number, total: number) => void;
    let finish!: (v: unknown) => void;
    setBridge((command, args, onProgress) => {
      if (command !== 'move_models_to_trash') return fake.bridge(command, args);
      report = onProgress!;
      const p = new Promise((resolve) => (finish = resolve)) as Promise<unknown> & { cancel?: () => void };
      p.cancel = () => (cancelled = true);
      return p;
    });
    const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs });
    const view = render(<Root store={store} />);
    const $ = (sel: string) => view.container.querySelector<HTMLElement>(sel);
    await act(() => store.actions.scan());
    act(() => store.actions.toggleAll(['a', 'b']));
    fireEvent.click($('.footer__trash-btn')!);
    await waitFor(() => expect($('.progress-bar')).not.toBeNull());
    act(() => report(1, 2));
    await waitFor(() => expect($('.footer__progress-text')!.textContent).toBe('Moving to Trash… 1 of 2'));
    expect($('.progress-bar__fill')!.style.width).toBe('50.0%');
    fireEvent.click($('.footer__cancel-btn')!);
    expect(cancelled).toBe(true);
    await waitFor(() => expect($('.footer__progress-text')!.textContent).toBe('Stopping after the current item…'));
    await act(async () =>
      finish({ success: true, deletedPaths: [models[0]!.primaryPath], error: null, entryIds: ['x'] }),
    );
    await waitFor(() => expect($('.progress-bar')).toBeNull());
  });
});
