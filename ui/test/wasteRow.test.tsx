// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/ipc';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeBridge, LINUX_UA, model, scanResult } from './helpers';

afterEach(() => {
  cleanup();
  setBridge(null);
});

const hub = model({ id: 'hf-models--org--model', name: 'org/model', source: 'HuggingFace' });
const plain = model({ id: 'lmstudio-plain', name: 'plain' });

describe('a row whose store wastes space', () => {
  it('shows the waste and a Prune… button that asks first', async () => {
    const fake = fakeBridge({
      scan_all: () => scanResult([hub, plain]),
      find_store_waste: () => ({
        items: [
          {
            id: 'waste:detachedRevision:models--org--model@3f2a9c1b07de',
            modelId: hub.id,
            kind: 'detachedRevision',
            diskBytes: 2_100_000_000,
            paths: ['/h/snap'],
          },
        ],
      }),
    });
    setBridge(fake.bridge);
    const store = createStore({ userAgent: LINUX_UA, clock: () => 1_000_000 });
    const view = render(<Root store={store} />);
    const $ = (sel: string) => view.container.querySelector<HTMLElement>(sel);
    await act(() => store.actions.init());
    fireEvent.click($('.topbar__scan-btn')!);
    await waitFor(() => expect($('.badge--waste')).not.toBeNull());

    const row = $(`tr[data-id="${hub.id}"]`)!;
    expect(row.querySelector('.badge--waste')!.textContent).toBe('2.10 GB in old revisions');
    expect($(`tr[data-id="${plain.id}"] .badge--waste`)).toBeNull();
    expect($(`tr[data-id="${plain.id}"] .action-btn--prune`)).toBeNull();

    fireEvent.click(row.querySelector('.action-btn--prune')!);
    await waitFor(() => expect($('.dialog__title')?.textContent).toBe('Prune org/model?'));
    expect($('.dialog__detail')!.textContent).toBe('Old revision 3f2a9c1b07de (2.10 GB)');
    fireEvent.click($('.dialog__cancel')!);
    await waitFor(() => expect($('.dialog')).toBeNull());
    expect(fake.callsOf('prune_store_waste')).toHaveLength(0);
  });
});
