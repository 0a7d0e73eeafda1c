// @vitest-environment happy-dom
// How the window arranges itself for its size. Nothing is laid out here, so
// what is checked is what the page decides from the window's size: where the
// actions go, which banners fold, how tall the rows are.
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/ipc';
import { layoutFor } from '../src/lib/layout';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult, trashEntry } from './helpers';

function setViewport(width: number, height: number) {
  (window as unknown as { happyDOM: { setViewport: (v: object) => void } }).happyDOM.setViewport({ width, height });
}

afterEach(() => {
  cleanup();
  setBridge(null);
  setViewport(1024, 768);
});

describe('layout for the window size', () => {
  it.each([
    // width, height -> actions folded, banners folded, row height
    [1100, 700, false, false, 52],
    [1024, 768, false, false, 52],
    [1024, 600, false, true, 42],
    [900, 700, true, true, 52],
    [900, 600, true, true, 42],
    [900, 500, true, true, 42],
    // Not measured yet: the full layout.
    [0, 0, false, false, 52],
  ])('%d × %d: actions folded %s, banners folded %s, rows %d px', (width, height, actions, banners, rowHeight) => {
    expect(layoutFor(width, height)).toEqual({ foldActions: actions, foldBanners: banners, rowHeight });
  });
});

const HEX = '3'.repeat(64);
const hub = model({ id: 'hf-models--org--repo', name: 'org/repo', source: 'HuggingFace', sizeBytes: 9_000_000_000 });
const risky = model({
  id: 'ollama-llama3:8b',
  name: 'llama3:8b',
  source: 'Ollama',
  deleteRisk: 'Risky',
  sizeBytes: 5e9,
});
const copy = model({ id: 'lmstudio-copy', name: 'copy.gguf', sizeBytes: 4_000_000_000 });
const plain = model({ id: 'lmstudio-plain', name: 'plain.gguf', sizeBytes: 1_000_000 });

async function mount(handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge({
    scan_all: () => scanResult([hub, risky, copy, plain]),
    scan_trash: () => [trashEntry({ id: 'e1', modelName: 'old.gguf', originalPaths: ['/home/alice/old.gguf'] })],
    find_store_waste: () => ({
      items: [
        { id: 'waste:x', modelId: hub.id, kind: 'detachedRevision', diskBytes: 2_100_000_000, paths: ['/h/snap'] },
      ],
    }),
    find_duplicates: () => ({
      groups: [
        {
          sha256: HEX,
          sizeBytes: 4_000_000_000,
          copies: [
            { path: copy.primaryPath, modelId: copy.id, source: 'LmStudio', device: 1, inode: 2 },
            { path: '/home/alice/other/copy.gguf', modelId: 'x', source: 'LmStudio', device: 1, inode: 3 },
          ],
          alreadyLinked: false,
          sameFileSystem: true,
          reclaimableBytes: 4_000_000_000,
        },
      ],
    }),
    move_to_trash: () => ({ success: true, deletedPaths: [plain.primaryPath], error: null }),
    restore_from_trash: () => null,
    ...handlers,
  });
  setBridge(fake.bridge);
  let clock = 1_000_000;
  const store = createStore({ userAgent: LINUX_UA, clock: () => clock });
  const view = render(<Root store={store} />);
  const $ = (sel: string) => view.container.querySelector<HTMLElement>(sel);
  const $$ = (sel: string) => [...view.container.querySelectorAll<HTMLElement>(sel)];
  await act(() => store.actions.init());
  fireEvent.click($('.topbar__scan-btn')!);
  await waitFor(() => expect($('.badge--waste')).not.toBeNull());
  await waitFor(() => expect($('.dup-banner')).not.toBeNull());
  const later = (ms: number) => (clock += ms);
  const row = (id: string) => $(`tr[data-id="${id}"]`)!;
  const menuItems = () => [...document.querySelectorAll<HTMLElement>('.context-menu__item')];
  return { fake, store, $, $$, row, menuItems, later };
}

describe('a narrow window', () => {
  it('folds each row\'s actions into one "⋯" button whose menu holds them and runs them', async () => {
    setViewport(900, 600);
    const { $, $$, fake, row, menuItems } = await mount();
    expect($('.model-table')!.className).toBe('model-table model-table--folded');
    for (const tr of $$('tbody tr')) {
      const buttons = [...tr.querySelectorAll<HTMLButtonElement>('.col-actions button')];
      expect(buttons.map((b) => b.textContent)).toEqual(['⋯']);
      expect(buttons[0]!.getAttribute('aria-haspopup')).toBe('menu');
      // Out of the Tab order: the table is one Tab stop, and Enter on a row opens this menu.
      expect(buttons[0]!.tabIndex).toBe(-1);
    }
    const more = row(hub.id).querySelector<HTMLButtonElement>('.action-btn--more')!;
    expect(more.getAttribute('aria-label')).toBe('Actions for org/repo');
    expect(more.getAttribute('aria-expanded')).toBe('false');
    more.focus();
    fireEvent.click(more);
    await waitFor(() => expect(document.querySelector('.context-menu')).not.toBeNull());
    expect(menuItems().map((b) => b.textContent)).toEqual([
      'Prune 2.10 GB in old revisions…',
      'Show in file manager',
      'Move to external drive…',
      'Keep on this disk',
      'Move to Trash',
      'Copy path',
    ]);
    expect(more.getAttribute('aria-expanded')).toBe('true');
    // The keyboard: the menu takes the focus, Escape gives it back to the button.
    expect(document.activeElement).toBe(menuItems()[0]);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await waitFor(() => expect(document.querySelector('.context-menu')).toBeNull());
    expect(document.activeElement).toBe(more);
    expect(more.getAttribute('aria-expanded')).toBe('false');

    fireEvent.click(row(plain.id).querySelector('.action-btn--more')!);
    await waitFor(() => expect(menuItems()).not.toHaveLength(0));
    fireEvent.click(menuItems().find((b) => b.textContent === 'Move to Trash')!);
    await waitFor(() => expect(fake.callsOf('move_to_trash')).toHaveLength(1));
    expect(fake.callsOf('move_to_trash')[0]!.args.modelId).toBe(plain.id);
  });

  it("asks a Risky row's second click in the row, and keeps the trash row's actions in its menu", async () => {
    setViewport(900, 600);
    const { fake, row, menuItems, later } = await mount({
      move_to_trash: () => ({ success: true, deletedPaths: [risky.primaryPath], error: null }),
    });
    fireEvent.click(row(risky.id).querySelector('.action-btn--more')!);
    await waitFor(() => expect(menuItems()).not.toHaveLength(0));
    fireEvent.click(menuItems().find((b) => b.textContent === 'Move to Trash')!);
    await waitFor(() => expect(row(risky.id).querySelector('.action-btn--armed')).not.toBeNull());
    expect(row(risky.id).querySelector('.col-actions')!.textContent).toBe('Click again to trash');
    later(500);
    fireEvent.click(row(risky.id).querySelector('.action-btn--armed')!);
    await waitFor(() => expect(fake.callsOf('move_to_trash')).toHaveLength(1));

    fireEvent.click(row('trash-display-e1').querySelector('.action-btn--more')!);
    await waitFor(() => expect(menuItems()).not.toHaveLength(0));
    expect(menuItems().map((b) => b.textContent)).toEqual(['Restore', 'Delete forever…', 'Copy path']);
    fireEvent.click(menuItems()[0]!);
    await waitFor(() => expect(fake.callsOf('restore_from_trash')).toHaveLength(1));
    expect(fake.callsOf('restore_from_trash')[0]!.args).toEqual({ entryId: 'e1' });
  });

  it('shows the buttons again once the window is wide enough', async () => {
    setViewport(900, 768);
    const { $, row } = await mount();
    expect(row(hub.id).querySelector('.action-btn--more')).not.toBeNull();
    act(() => setViewport(1100, 768));
    await waitFor(() => expect($('.model-table')!.className).toBe('model-table'));
    const labels = [...row(hub.id).querySelectorAll('.col-actions button')].map((b) => b.textContent);
    expect(labels).toEqual(['Prune…', 'Show', 'Move', 'Trash']);
  });

  it("puts the badges on the name's second line, before the path", async () => {
    const { row } = await mount();
    const name = row(hub.id).querySelector('.cell-name')!;
    expect(name.querySelector('.cell-name__line')!.textContent).toBe('org/repo');
    const sub = name.querySelector('.cell-name__sub')!;
    expect([...sub.children].map((c) => c.className)).toEqual(['badge badge--waste', 'cell-name__path']);
    expect([...row(copy.id).querySelector('.cell-name__sub')!.children].map((c) => c.className)).toEqual([
      'badge badge--dup',
      'cell-name__path',
    ]);
  });
});

describe('a short window', () => {
  it('folds the usage legend and the duplicates banner into single lines until opened, with shorter rows', async () => {
    setViewport(900, 600);
    const { $, $$ } = await mount();
    const legend = $('.disk-legend')!;
    expect(legend.className).toBe('disk-legend disk-legend--folded');
    const more = $('.disk-legend__more')!;
    expect(more.tagName).toBe('BUTTON');
    expect(more.textContent).toBe('More');
    expect(more.getAttribute('aria-expanded')).toBe('false');
    expect(more.getAttribute('aria-controls')).toBe('disk-legend-items');
    expect($$('.disk-legend__item')).toHaveLength(3);
    fireEvent.click(more);
    await waitFor(() => expect(more.getAttribute('aria-expanded')).toBe('true'));
    expect(legend.className).toBe('disk-legend');
    expect(more.textContent).toBe('Less');
    fireEvent.click(more);
    await waitFor(() => expect(legend.className).toBe('disk-legend disk-legend--folded'));

    const banner = $('.dup-banner')!;
    expect(banner.className).toBe('dup-banner dup-banner--folded');
    const open = $('.dup-banner__open')!;
    expect(open.getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(open);
    await waitFor(() => expect($('.dup-panel')).not.toBeNull());
    expect(open.getAttribute('aria-expanded')).toBe('true');

    expect($('.table-wrap')!.style.getPropertyValue('--row-h')).toBe('42px');
    expect($('tbody')!.style.height).toBe(`${$$('tbody tr').length * 42}px`);
  });

  it('leaves them as they were in a window of the usual size', async () => {
    const { $ } = await mount();
    expect($('.disk-legend')!.className).toBe('disk-legend');
    expect($('.disk-legend__more')).toBeNull();
    expect($('.dup-banner')!.className).toBe('dup-banner');
    expect($('.table-wrap')!.style.getPropertyValue('--row-h')).toBe('52px');
  });
});
