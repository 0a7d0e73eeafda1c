// @vitest-environment happy-dom
// The last scan at hand: the kept answer shown at once on opening and
// replaced in place by a fresh scan, the places a scan that found nothing
// looked in, and what Corvane has freed so far.
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/ipc';
import { scannedAgo } from '../src/lib/format';
import type { KeptScan, ScanResult } from '../src/lib/types';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult } from './helpers';

const NOW_MS = Date.UTC(2026, 2, 10, 15, 0, 0);
const NOW = NOW_MS / 1000;
const HOUR = 3600;

beforeEach(() => {
  // Only the date is pinned: the test library's waits still run on real timers.
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW_MS);
});

afterEach(() => {
  cleanup();
  setBridge(null);
  vi.useRealTimers();
});

function mount(handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge(handlers);
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA });
  const view = render(<Root store={store} />);
  const $ = (sel: string) => view.container.querySelector<HTMLElement>(sel);
  const $$ = (sel: string) => [...view.container.querySelectorAll<HTMLElement>(sel)];
  return { fake, store, $, $$ };
}

function kept(result: ScanResult, scannedAt: number): KeptScan {
  return { ...result, scannedAt };
}

/** A scan that answers when the test says so. */
function heldScan() {
  let answer: (r: ScanResult) => void = () => {};
  const result = new Promise<ScanResult>((resolve) => {
    answer = resolve;
  });
  return { handler: () => result, answer: (r: ScanResult) => answer(r) };
}

const rowIds = ($$: (s: string) => HTMLElement[]) => $$('tbody tr').map((tr) => tr.dataset.id);

describe('when the list was made', () => {
  it.each([
    [0, 'Scanned just now'],
    [59, 'Scanned just now'],
    [60, 'Scanned 1 minute ago'],
    [5 * 60, 'Scanned 5 minutes ago'],
    [HOUR, 'Scanned 1 hour ago'],
    [2 * HOUR + 59 * 60, 'Scanned 2 hours ago'],
    [24 * HOUR, 'Scanned yesterday'],
    [47 * HOUR, 'Scanned yesterday'],
    [3 * 24 * HOUR, 'Scanned 3 days ago'],
    [-30, 'Scanned just now'],
  ])('%i seconds ago reads "%s"', (ago, text) => {
    expect(scannedAgo(NOW - ago, NOW_MS)).toBe(text);
  });
});

describe('the last scan at start-up', () => {
  it('shows the kept list at once, marked with its age, while a fresh scan runs', async () => {
    const scan = heldScan();
    const { fake, store, $, $$ } = mount({
      get_last_scan: () => kept(scanResult([model({ id: 'a' }), model({ id: 'b' })]), NOW - 2 * HOUR),
      scan_all: scan.handler,
    });
    await act(() => store.actions.init());
    expect(rowIds($$)).toEqual(['a', 'b']);
    expect($('.topbar__scanned')!.textContent).toBe('Scanned 2 hours ago');
    expect($('.topbar__hint')).toBeNull();
    // The fresh scan runs behind the list, with the user's switch.
    expect(fake.callsOf('scan_all')).toEqual([{ command: 'scan_all', args: { includeLoose: false, columns: true } }]);
    expect(store.getState().refreshing).toBe(true);
    expect($('.topbar__scan-btn')!.textContent).toBe('Scanning…');
    await act(async () => scan.answer(scanResult([])));
    await waitFor(() => expect($('.topbar__scanned')!.textContent).toBe('Scanned just now'));
  });

  it('replaces the kept list in place: rows still there keep their selection, changed rows update', async () => {
    const scan = heldScan();
    const { store, $, $$ } = mount({
      get_last_scan: () =>
        kept(
          scanResult([
            model({ id: 'a', name: 'alpha', sizeBytes: 3_000_000 }),
            model({ id: 'b', name: 'beta', sizeBytes: 2_000_000 }),
            model({ id: 'c', name: 'gamma', sizeBytes: 1_000_000 }),
          ]),
          NOW - 2 * HOUR,
        ),
      scan_all: scan.handler,
    });
    await act(() => store.actions.init());
    fireEvent.click($('tr[data-id="a"] .checkbox')!);
    fireEvent.click($('tr[data-id="b"] .checkbox')!);
    expect([...store.getState().selectedIds].sort()).toEqual(['a', 'b']);

    // b is gone, a grew a little, d is new.
    await act(async () =>
      scan.answer(
        scanResult([
          model({ id: 'a', name: 'alpha', sizeBytes: 3_100_000 }),
          model({ id: 'c', name: 'gamma', sizeBytes: 1_000_000 }),
          model({ id: 'd', name: 'delta', sizeBytes: 500_000 }),
        ]),
      ),
    );
    await waitFor(() => expect(rowIds($$)).toEqual(['a', 'c', 'd']));
    expect([...store.getState().selectedIds]).toEqual(['a']);
    expect($('tr[data-id="a"] .checkbox')!.classList.contains('checkbox--checked')).toBe(true);
    expect($('tr[data-id="a"]')!.textContent).toContain('3.1 MB');
    expect($('.topbar__scanned')!.textContent).toBe('Scanned just now');
  });

  it('without a kept list waits for the user, as before', async () => {
    const { fake, store, $ } = mount({ get_last_scan: () => null });
    await act(() => store.actions.init());
    expect(fake.callsOf('scan_all')).toEqual([]);
    expect($('.topbar__hint')!.textContent).toBe('Click Scan to find local AI models');
    expect($('.topbar__scanned')).toBeNull();
  });

  it('an unreadable answer is no list and no error', async () => {
    const { fake, store, $ } = mount({ get_last_scan: () => ({ models: 'no' }) });
    await act(() => store.actions.init());
    expect(fake.callsOf('scan_all')).toEqual([]);
    expect(store.getState().scanError).toBeNull();
    expect($('.topbar__hint')).not.toBeNull();
  });
});

describe('a scan that found nothing', () => {
  it('says so and lists the places it looked in, the home folder shortened', async () => {
    const { store, $, $$ } = mount({
      scan_all: () => ({
        ...scanResult([]),
        placesLooked: ['/home/alice/.ollama/models', '/home/alice', '/home/alice/Downloads', '/data/models'],
      }),
    });
    await act(() => store.actions.init());
    fireEvent.click($('.topbar__scan-btn')!);
    await waitFor(() => expect($('.table-empty')!.textContent).toContain('No AI models found'));
    expect($$('.table-empty__places li').map((li) => li.textContent)).toEqual([
      '~/.ollama/models',
      '~',
      '~/Downloads',
      '/data/models',
    ]);
    expect($('.topbar__hint')).toBeNull();
    expect($('.topbar__scanned')!.textContent).toBe('Scanned just now');
  });
});

describe('what Corvane has freed', () => {
  it('shows the running figure and asks again when the logs change', async () => {
    let freed = 12_300_000_000;
    const { fake, store, $ } = mount({
      get_freed_total: () => ({ freedBytes: freed, trashedBytes: freed, movedBytes: 0 }),
    });
    await act(() => store.actions.init());
    expect($('.topbar__freed')!.textContent).toBe('Corvane has freed 12.30 GB');
    expect(fake.callsOf('get_freed_total')).toHaveLength(1);

    freed = 2_000_000_000; // a restore took some back
    await act(() => store.actions.refreshTrash());
    await waitFor(() => expect($('.topbar__freed')!.textContent).toBe('Corvane has freed 2.00 GB'));

    freed = 0;
    await act(() => store.actions.refreshTrash());
    await waitFor(() => expect($('.topbar__freed')).toBeNull());
  });

  it('shows nothing when the figure cannot be had', async () => {
    const { store, $ } = mount({
      get_freed_total: () => {
        throw { code: 65539, message: 'The restore log could not be read' };
      },
    });
    await act(() => store.actions.init());
    expect($('.topbar__freed')).toBeNull();
  });
});
