// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/ipc';
import type { ModelEntry } from '../src/lib/types';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult, trashEntry } from './helpers';

afterEach(() => {
  cleanup();
  setBridge(null);
});

// The clock of the dialogs' click guards; tests move it on by hand.
let clockMs = 1_000_000;

async function mountScanned(models: ModelEntry[], handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge({ scan_all: () => scanResult(models), ...handlers });
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs });
  const view = render(<Root store={store} />);
  const $ = (sel: string) => view.container.querySelector<HTMLElement>(sel);
  await act(() => store.actions.init());
  fireEvent.click($('.topbar__scan-btn')!);
  await waitFor(() => expect($('.model-table')).not.toBeNull());
  return { $, store };
}

describe('on-disk figures in the window', () => {
  it('recovers the on-disk total and notes rows whose figures differ', async () => {
    const shared = 'Shares 1 file with big by hard link — shared data is kept';
    const { $ } = await mountScanned([
      model({ id: 'big', sizeBytes: 3_000_000, diskBytes: 3_002_368 }),
      model({ id: 'link', sizeBytes: 3_000_000, reclaimableBytes: 0, diskBytes: 0, description: shared }),
      model({ id: 'sparse', sizeBytes: 2_000_000_000, diskBytes: 8192 }),
    ]);
    expect($('.topbar__total strong')!.textContent).toBe('3.0 MB');
    expect($('.topbar__total')!.title).toBe('You can recover up to 3.0 MB on disk; the files hold 2.00 GB');
    expect($('tr[data-id="big"] .col-size__note')).toBeNull();
    const link = $('tr[data-id="link"] .col-size__note')!;
    expect(link.textContent).toBe('frees 0 B alone');
    expect(link.title).toBe(shared);
    expect($('tr[data-id="sparse"] .col-size__note')!.textContent).toBe('8.2 KB on disk');
    expect($('tr[data-id="sparse"] .col-size')!.firstChild!.textContent).toBe('2.00 GB');
  });
});

describe('what a figure says it is', () => {
  const GB = 1_000_000_000;
  // Two sparse files of 15.36 GB each that take 1 MB on disk each.
  const sparse = () => [
    model({ id: 'a', sizeBytes: 15.36 * GB, diskBytes: 1_000_000, deleteRisk: 'Risky' }),
    model({ id: 'b', sizeBytes: 15.36 * GB, diskBytes: 1_000_000 }),
  ];

  it('the footer and the confirmation give the same on-disk figure, and say so', async () => {
    const { $, store } = await mountScanned(sparse());
    store.actions.toggleAll(['a', 'b']);
    await waitFor(() => expect($('.footer__info')!.textContent).toBe('2 models selected · 2.0 MB on disk'));
    expect($('.footer__info')!.title).toBe('What deleting the selection frees on disk');
    fireEvent.click($('.footer__trash-btn')!);
    await waitFor(() => expect($('.dialog__message')).not.toBeNull());
    expect($('.dialog__message')!.textContent).toBe(
      '2.0 MB on disk goes to the trash: it is freed when you empty it, and you can restore it until then.',
    );
    expect($('.dialog__message')!.textContent).not.toContain('30.72 GB');
  });

  it('a figure of bytes does not say "on disk"', async () => {
    const { $, store } = await mountScanned([
      model({ id: 'a', sizeBytes: 3_000_000, deleteRisk: 'Risky' }),
      model({ id: 'b', sizeBytes: 1_000_000, diskBytes: 4096 }),
    ]);
    store.actions.toggleAll(['a', 'b']);
    await waitFor(() => expect($('.footer__info')!.textContent).toBe('2 models selected · 3.0 MB'));
    fireEvent.click($('.footer__trash-btn')!);
    await waitFor(() => expect($('.dialog__message')).not.toBeNull());
    expect($('.dialog__message')!.textContent).toBe(
      '3.0 MB goes to the trash: it is freed when you empty it, and you can restore it until then.',
    );
  });

  it.each([
    ['without an on-disk figure', undefined, '6.94 GB', "Emptied Corvane's trash items (6.94 GB)"],
    ['with an on-disk figure', 0, '0 B on disk', "Emptied Corvane's trash items · freed 0 B"],
  ])('the trash of a sparse file %s', async (_label, diskBytes, figure, toast) => {
    const entry = { ...trashEntry({ id: 'e1', sizeBytes: 6.94 * GB }), diskBytes };
    let entries = [entry];
    const { $, store } = await mountScanned([model({ id: 'x' })], {
      scan_trash: () => entries,
      delete_many_permanently: (args) => {
        entries = [];
        return { done: args.entryIds, failed: [] };
      },
    });
    await act(() => store.actions.refreshTrash());
    store.actions.setTab('trash');
    await waitFor(() => expect($('.trash-panel__empty')!.textContent).toBe(`Empty Corvane's trash items (${figure})`));
    fireEvent.click($('.trash-panel__empty')!);
    await waitFor(() => expect($('.dialog__message')).not.toBeNull());
    expect($('.dialog__message')!.textContent).toBe(
      `1 item (${figure}) will be deleted for good. This cannot be undone.`,
    );
    clockMs += 5000;
    fireEvent.click($('.dialog__confirm')!);
    await waitFor(() => expect(store.getState().toast?.message).toBe(toast));
  });
});
