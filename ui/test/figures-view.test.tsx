// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/ipc';
import type { ModelEntry } from '../src/lib/types';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeBridge, LINUX_UA, model, scanResult } from './helpers';

afterEach(() => {
  cleanup();
  setBridge(null);
});

async function mountScanned(models: ModelEntry[]) {
  const fake = fakeBridge({ scan_all: () => scanResult(models) });
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA, clock: () => 1_000_000 });
  const view = render(<Root store={store} />);
  const $ = (sel: string) => view.container.querySelector<HTMLElement>(sel);
  await act(() => store.actions.init());
  fireEvent.click($('.topbar__scan-btn')!);
  await waitFor(() => expect($('.model-table')).not.toBeNull());
  return { $ };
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
