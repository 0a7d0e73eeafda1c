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

describe('removing a custom folder', () => {
  it('asks, takes its rows out of the table at once, and Undo brings them back', async () => {
    let paths = ['/data/checkpoints'];
    const rows = [
      model({
        id: 'custom-a',
        name: 'a.safetensors',
        source: 'Custom',
        primaryPath: '/data/checkpoints/a.safetensors',
      }),
      model({ id: 'lmstudio-b', name: 'b.gguf', primaryPath: '/home/alice/.lmstudio/models/p/r/b.gguf' }),
    ];
    const fake = fakeBridge({
      scan_all: () => scanResult(paths.length > 0 ? rows : rows.slice(1)),
      get_custom_paths: () => paths.slice(),
      remove_custom_path: (args) => {
        paths = paths.filter((p) => p !== args.path);
        return null;
      },
      add_custom_path: (args) => {
        paths = [...paths, args.path as string];
        return null;
      },
    });
    setBridge(fake.bridge);
    let clock = 1_000_000;
    const store = createStore({ userAgent: LINUX_UA, clock: () => clock });
    const view = render(<Root store={store} />);
    const $ = (sel: string) => view.container.querySelector<HTMLElement>(sel);
    const rowIds = () => [...view.container.querySelectorAll<HTMLElement>('tbody tr')].map((tr) => tr.dataset.id);
    await act(() => store.actions.init());
    fireEvent.click($('.topbar__scan-btn')!);
    await waitFor(() => expect(rowIds()).toEqual(['custom-a', 'lmstudio-b']));
    fireEvent.click($('.tab[data-tab="custom"]')!);
    await waitFor(() => expect($('.custom-paths__remove')).not.toBeNull());
    fireEvent.click($('.custom-paths__remove')!);
    await waitFor(() => expect($('.dialog__title')!.textContent).toBe('Stop scanning /data/checkpoints?'));
    // Nothing happens before the answer.
    expect(fake.callsOf('remove_custom_path')).toHaveLength(0);
    clock += 5000;
    fireEvent.click($('.dialog__confirm')!);
    await waitFor(() => expect($('.toast__message')!.textContent).toBe('Stopped scanning /data/checkpoints'));
    expect(fake.callsOf('scan_all')).toHaveLength(1);
    fireEvent.click($('.tab[data-tab="all"]')!);
    await waitFor(() => expect(rowIds()).toEqual(['lmstudio-b']));

    fireEvent.click($('.toast__action')!);
    await waitFor(() => expect(fake.callsOf('scan_all')).toHaveLength(2));
    await waitFor(() => expect(rowIds()).toEqual(['custom-a', 'lmstudio-b']));
    expect(paths).toEqual(['/data/checkpoints']);
  });
});
