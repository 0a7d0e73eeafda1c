// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/ipc';
import { ROW_HEIGHT } from '../src/components/ModelTable';
import type { ModelEntry, TrashEntry } from '../src/lib/types';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeBridge, LINUX_UA, model, scanResult, trashEntry } from './helpers';

afterEach(() => {
  cleanup();
  setBridge(null);
});

async function mountScanned(models: ModelEntry[], trash: TrashEntry[] = []) {
  const fake = fakeBridge({ scan_all: () => scanResult(models), scan_trash: () => trash });
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA });
  const view = render(<Root store={store} />);
  const $ = <E extends Element = HTMLElement>(sel: string) => view.container.querySelector<E>(sel) as E | null;
  await act(() => store.actions.init());
  fireEvent.click($('.topbar__scan-btn')!);
  await waitFor(() => expect($('.model-table')).not.toBeNull());
  return { store, view, $ };
}

const many = () =>
  Array.from({ length: 300 }, (_, i) =>
    model({
      id: `m${i}`,
      name: `${i % 2 === 0 ? 'qwen' : 'mistral'}-${i}.gguf`,
      source: 'Ollama',
      primaryPath: `/home/alice/.ollama/models/manifests/registry.ollama.ai/library/m${i}/latest`,
      sizeBytes: 1_000_000 + i,
    }),
  );

describe('the table under the filter', () => {
  it.each([
    ['a new filter', 'qwen'],
    ['a cleared filter', ''],
  ])('is read from its top after %s', async (_label, second) => {
    const { $, view } = await mountScanned(many());
    const input = $<HTMLInputElement>('.searchbar__input')!;
    if (second === '') fireEvent.input(input, { target: { value: 'mistral' } });
    const wrap = $('.table-wrap')!;
    wrap.scrollTop = ROW_HEIGHT * 60;
    fireEvent.scroll(wrap);
    await waitFor(() => expect(view.container.querySelector('tbody tr[data-id="m0"]')).toBeNull());
    fireEvent.input(input, { target: { value: second } });
    await waitFor(() => expect(wrap.scrollTop).toBe(0));
    // The rows drawn are the first ones of the new list.
    const first = second === '' ? 'm299' : 'm298';
    await waitFor(() => expect(view.container.querySelector(`tbody tr[data-id="${first}"]`)).not.toBeNull());
    expect($('tbody')!.style.paddingTop).toBe('0px');
  });

  it('"llama" finds no Ollama row by its path, "path:" does', async () => {
    const { $, view } = await mountScanned(many());
    const input = $<HTMLInputElement>('.searchbar__input')!;
    expect(input.title).toBe(
      "Finds names, sources and paths below each tool's folder; start with path: to search whole paths",
    );
    fireEvent.input(input, { target: { value: 'llama' } });
    await waitFor(() => expect(view.container.querySelector('.model-table')).toBeNull());
    fireEvent.input(input, { target: { value: 'path:.ollama/models' } });
    await waitFor(() => expect($('.searchbar__count')!.textContent).toBe('300 of 300'));
  });

  it('hides the rows in the trash that do not match, under All too', async () => {
    const trash = [
      trashEntry({ id: 'e1', modelName: 'whisper-base.bin', originalPaths: ['/home/alice/whisper-base.bin'] }),
      trashEntry({ id: 'e2', modelName: 'qwen-old.gguf', originalPaths: ['/home/alice/qwen-old.gguf'] }),
    ];
    const { $, view } = await mountScanned(many().slice(0, 4), trash);
    await waitFor(() => expect(view.container.querySelectorAll('tr.row--in-trash').length).toBe(2));
    fireEvent.input($<HTMLInputElement>('.searchbar__input')!, { target: { value: 'whisper' } });
    await waitFor(() => expect($('.searchbar__count')!.textContent).toBe('0 of 4'));
    const inTrash = [...view.container.querySelectorAll('tr.row--in-trash .cell-name__text')].map((e) => e.textContent);
    expect(inTrash).toEqual(['whisper-base.bin']);
  });
});
