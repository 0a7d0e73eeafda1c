// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { ErrorCode, setBridge } from '../src/ipc';
import type { ModelEntry, ScanResult } from '../src/lib/types';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult, trashEntry } from './helpers';

const MB = 1_000_000;
const DAY = 86_400;

afterEach(() => {
  cleanup();
  setBridge(null);
});

// The clock of the double-click guards; tests move it on by hand.
let clockMs = 1_000_000;

function mount(handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge(handlers);
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs });
  const view = render(<Root store={store} />);
  const $ = <E extends Element = HTMLElement>(sel: string) =>
    view.container.querySelector<E>(sel as string) as E | null;
  const $$ = (sel: string) => [...view.container.querySelectorAll<HTMLElement>(sel)];
  return { fake, store, view, $, $$ };
}

async function mountScanned(models: ModelEntry[], handlers: Record<string, Handler> = {}) {
  const ctx = mount({ scan_all: () => scanResult(models), ...handlers });
  await act(() => ctx.store.actions.init());
  fireEvent.click(ctx.$('.topbar__scan-btn')!);
  await waitFor(() => expect(ctx.$('.model-table')).not.toBeNull());
  return ctx;
}

const rowIds = ($$: (s: string) => HTMLElement[]) => $$('tbody tr').map((tr) => tr.dataset.id);

describe('before the first scan', () => {
  it('shows the hint, the site link and an empty table', () => {
    const { $, $$ } = mount();
    expect($('.topbar__hint')!.textContent).toBe('Click Scan to find local AI models');
    expect($('.topbar__site')!.textContent).toBe('corvane.app');
    expect($('.topbar__site')!.getAttribute('href')).toBe('https://corvane.app');
    expect($('.table-empty')!.textContent).toContain('No models found');
    expect($('.table-empty__hint')!.textContent).toBe('Click Scan to search your machine');
    expect($('.topbar__export-btn')).toBeNull();
    expect($('.footer')).toBeNull();
    expect($('.disk-summary')).toBeNull();
    expect($$('.tab').map((t) => t.textContent)).toEqual([
      'All0',
      'Ollama0',
      'LM Studio0',
      'HuggingFace0',
      'ComfyUI0',
      'Whisper0',
      'Loose Files0',
      'AI Caches0',
      'Custom0',
      'Other tools0',
      'Environments & caches0',
      'Trash0',
      '+ Folder',
    ]);
    expect($('.tab--add')!.getAttribute('title')).toBe('Add a custom folder to scan');
  });

  it('flips the loose-file switch without scanning', () => {
    const { fake, $ } = mount();
    const toggle = $('.topbar__toggle .toggle')!;
    expect(toggle.getAttribute('role')).toBe('switch');
    fireEvent.click(toggle);
    expect(toggle.classList.contains('toggle--on')).toBe(true);
    expect(fake.callsOf('scan_all')).toHaveLength(0);
    expect($('.topbar__toggle')!.textContent).toBe('Scan Downloads, Documents & Desktop');
  });
});

describe('scanning', () => {
  it('disables Scan and shows the scanning block until the answer arrives', async () => {
    let answer: (r: ScanResult) => void = () => {};
    const { $, $$, fake } = mount({ scan_all: () => new Promise<ScanResult>((r) => (answer = r)) });
    fireEvent.click($('.topbar__toggle .toggle')!);
    fireEvent.click($<HTMLButtonElement>('.topbar__scan-btn')!);
    await waitFor(() => expect($('.topbar__scan-btn')!.textContent).toBe('Scanning…'));
    expect($<HTMLButtonElement>('.topbar__scan-btn')!.disabled).toBe(true);
    expect($('.table-empty')!.textContent).toContain('Scanning…');
    expect($('.table-empty__hint')!.textContent).toBe('Reading Ollama, LM Studio, HuggingFace and loose files');
    expect(fake.callsOf('scan_all')[0]!.args).toEqual({ includeLoose: true, columns: true });

    await act(async () => answer(scanResult([model({ id: 'a', sizeBytes: 4_110_000_000 })])));
    await waitFor(() => expect($('.topbar__scan-btn')!.textContent).toBe('Scan'));
    expect($('.topbar__total')!.textContent).toBe('You can recover up to 4.11 GB');
    expect($('.topbar__total strong')!.textContent).toBe('4.11 GB');
    expect(rowIds($$)).toEqual(['a']);
    expect($('.topbar__export-btn')!.textContent).toBe('Export Report');
  });

  it('shows a failed scan in the top bar', async () => {
    const { $ } = mount({
      scan_all: () => {
        throw 'Scan failed badly';
      },
    });
    fireEvent.click($('.topbar__scan-btn')!);
    await waitFor(() => expect($('.topbar__error')!.textContent).toBe('Scan failed badly'));
    expect($('.toast')).toBeNull();
  });

  it('says when it scanned in place of the hint and hides the usage summary when nothing is reclaimable', async () => {
    const { $ } = await mountScanned([model({ sizeBytes: 0, reclaimableBytes: 0 })]);
    expect($('.topbar__hint')).toBeNull();
    expect($('.topbar__scanned')?.textContent).toBe('Scanned just now');
    expect($('.disk-summary')).toBeNull();
  });
});

describe('usage summary and warnings', () => {
  it('draws one segment per source with bytes, widths adding up to 100%', async () => {
    const { $$ } = await mountScanned([
      model({ source: 'Ollama', sizeBytes: 2 * MB }),
      model({ source: 'Loose', sizeBytes: 1 * MB }),
    ]);
    const segs = $$('.disk-bar__seg');
    expect(segs.map((s) => s.className)).toEqual([
      'disk-bar__seg disk-bar__seg--ollama',
      'disk-bar__seg disk-bar__seg--loose',
    ]);
    expect(segs.map((s) => s.style.width)).toEqual(['66.7%', '33.3%']);
    expect(segs.map((s) => s.style.getPropertyValue('--store-colour'))).toEqual([
      'var(--src-ollama)',
      'var(--src-loose)',
    ]);
    expect($$('.disk-legend__dot').map((d) => d.style.getPropertyValue('--store-colour'))).toEqual([
      'var(--src-ollama)',
      'var(--src-loose)',
    ]);
    const total = segs.reduce((sum, s) => sum + parseFloat(s.style.width), 0);
    expect(Math.abs(total - 100)).toBeLessThanOrEqual(0.1);
    expect($$('.disk-legend__item').map((i) => i.textContent)).toEqual(['Ollama: 2.0 MB', 'Loose Files: 1.0 MB']);
  });

  it('warns while Ollama is running', async () => {
    const { $ } = await mountScanned([model({ source: 'Ollama', deleteRisk: 'Risky' })]);
    expect($('.risky-banner')!.textContent).toBe('Ollama is running — quit it before deleting Ollama models.');
  });

  it('names the real reason Ollama models cannot be deleted', async () => {
    const running = 'Ollama is running — quit it before deleting Ollama models.';
    const one =
      'An Ollama manifest is damaged — Ollama cannot load its model, and Corvane keeps every layer it may use. Remove the damaged manifest to count them again.';
    const two =
      '2 Ollama manifests are damaged — Ollama cannot load their models, and Corvane keeps every layer they may use. Remove the damaged manifests to count them again.';
    const damaged = (tag: string) =>
      model({
        id: `ollama-damaged:m:${tag}`,
        source: 'Ollama',
        deleteRisk: 'Risky',
        name: `Damaged Ollama manifest m:${tag}`,
      });
    // Blobs turn Risky when a manifest cannot be read, whatever the server does.
    const orphan = model({ id: 'ollama-orphan-sha256-aa', source: 'Ollama', deleteRisk: 'Risky' });
    const tag = (risk: 'Safe' | 'Risky') => model({ id: 'ollama-m-latest', source: 'Ollama', deleteRisk: risk });
    const cases: { what: string; models: ModelEntry[]; lines: string[] }[] = [
      { what: 'a damaged manifest, nothing listening', models: [tag('Safe'), damaged('bad'), orphan], lines: [one] },
      { what: 'two damaged manifests', models: [damaged('a'), damaged('b'), orphan], lines: [two] },
      { what: 'the server answering', models: [tag('Risky'), orphan], lines: [running] },
      { what: 'both at once', models: [tag('Risky'), damaged('bad'), orphan], lines: [running, one] },
      { what: 'neither', models: [tag('Safe'), model({ id: 'ollama-orphan-x', source: 'Ollama' })], lines: [] },
    ];
    for (const c of cases) {
      const { $$ } = await mountScanned(c.models);
      expect(
        $$('.risky-banner').map((b) => b.textContent),
        c.what,
      ).toEqual(c.lines);
      cleanup();
    }
  });

  it('does not warn for a risky trash row alone', async () => {
    const { $ } = await mountScanned([model({ source: 'LmStudio' })], {
      scan_trash: () => [trashEntry({ source: 'Ollama' })],
    });
    expect($('.row--in-trash')).not.toBeNull();
    expect($('.risky-banner')).toBeNull();
  });
});

describe('rows', () => {
  it('shows names, badges, sources, sizes, ages and paths', async () => {
    const now = Math.floor(Date.now() / 1000);
    const { $$ } = await mountScanned([
      model({
        id: 'big',
        name: 'llama-70b',
        source: 'Ollama',
        sizeBytes: 40_000_000_000,
        isLarge: true,
        quantization: 'Q4_K_M',
        primaryPath: '/home/alice/.ollama/models/big',
        lastModified: now - 8 * DAY,
        deleteRisk: 'Risky',
      }),
      model({
        id: 'w',
        name: 'base.pt',
        source: 'Whisper',
        sizeBytes: 60 * MB,
        description: 'Local Whisper transcription model',
        lastModified: 0,
      }),
      model({ id: 'w2', name: 'copy.pt', source: 'CodingCache', sizeBytes: 60 * MB, deleteRisk: 'Unknown' }),
    ]);
    const [big, w, w2] = $$('tbody tr');
    const text = (row: HTMLElement, sel: string) => row.querySelector(sel)?.textContent ?? null;

    expect(text(big!, '.cell-name__text')).toBe('llama-70b');
    expect(text(big!, '.badge--large')).toBe('⚠ 10GB+');
    expect(text(big!, '.cell-name__quant')).toBe('Q4_K_M');
    expect(big!.querySelector('.badge--dup')).toBeNull();
    expect(text(big!, '.cell-name__path')).toBe('~/.ollama/models/big');
    expect(big!.querySelector<HTMLElement>('.source-dot')!.style.getPropertyValue('--store-colour')).toBe(
      'var(--src-ollama)',
    );
    expect(text(big!, '.col-source')).toBe('Ollama');
    expect(text(big!, '.col-size')).toBe('40.00 GB');
    expect(text(big!, '.col-date')).toBe('1w ago');
    expect(big!.querySelector('.col-status .badge')!.className).toBe('badge badge--risky');

    expect(text(w!, '.cell-name__desc')).toBe('Local Whisper transcription model');
    expect(w!.querySelector('.cell-name__path')).toBeNull();
    expect(text(w!, '.badge--dup')).toBe('DUP');
    expect(text(w!, '.col-date')).toBe('—');
    expect(text(w!, '.col-source')).toBe('Whisper');
    expect(w!.querySelector('.col-status .badge')!.className).toBe('badge badge--safe');
    expect(text(w2!, '.col-source')).toBe('AI Cache');
    expect(w2!.querySelector('.col-status .badge')!.className).toBe('badge badge--unknown');

    const actions = [...big!.querySelectorAll<HTMLElement>('.col-actions button')];
    expect(actions.map((b) => [b.className, b.textContent, b.title])).toEqual([
      ['action-btn', 'Show', 'Show in file manager'],
      ['action-btn action-btn--move', 'Move', 'Move to external drive'],
      ['action-btn action-btn--trash', 'Trash', 'Move to Trash'],
    ]);
    expect(big!.querySelector('.checkbox[role="checkbox"]')).not.toBeNull();
  });

  it('draws trash rows without a checkbox and with only Restore and Forever', async () => {
    const { $, fake } = await mountScanned([model({ id: 'a' })], {
      scan_trash: () => [trashEntry({ id: 'e1', originalPaths: ['/home/alice/old.gguf'] })],
      restore_from_trash: () => null,
      delete_permanently: () => null,
    });
    const row = $('tr.row--in-trash')!;
    expect(row.dataset.id).toBe('trash-display-e1');
    expect(row.querySelector('.checkbox')).toBeNull();
    expect(row.querySelector('.col-status')!.textContent).toBe('In Trash');
    expect(row.querySelector('.cell-name__desc')!.textContent).toBe('Was: ~/old.gguf');
    const buttons = [...row.querySelectorAll<HTMLElement>('.col-actions button')];
    expect(buttons.map((b) => [b.className, b.textContent])).toEqual([
      ['action-btn action-btn--restore', 'Restore'],
      ['action-btn action-btn--trash', 'Forever'],
    ]);
    fireEvent.click(buttons[0]!);
    await waitFor(() => expect($('.toast')!.textContent).toBe('✓Restored successfully'));
    expect(fake.callsOf('restore_from_trash')[0]!.args).toEqual({ entryId: 'e1' });
    // Forever asks with a second click, which a double-click does not give.
    fireEvent.click($('tr.row--in-trash .action-btn--trash')!);
    await waitFor(() => expect($('tr.row--in-trash .action-btn--armed')).not.toBeNull());
    expect($('tr.row--in-trash .col-actions')!.textContent).toBe('Click again to delete forever');
    fireEvent.click($('tr.row--in-trash .action-btn--armed')!);
    expect(fake.callsOf('delete_permanently')).toHaveLength(0);
    clockMs += 500;
    fireEvent.click($('tr.row--in-trash .action-btn--armed')!);
    await waitFor(() => expect($('.toast')!.textContent).toBe('✓Deleted permanently (2.0 MB)'));
    expect(fake.callsOf('delete_permanently')[0]!.args).toEqual({ entryId: 'e1' });
  });

  it('reveals a row in the file manager', async () => {
    const { $, fake } = await mountScanned([model({ id: 'a', primaryPath: '/home/alice/a.gguf' })], {
      reveal_in_finder: () => null,
    });
    fireEvent.click($('tbody .col-actions .action-btn')!);
    await waitFor(() => expect(fake.callsOf('reveal_in_finder')).toHaveLength(1));
    expect(fake.callsOf('reveal_in_finder')[0]!.args).toEqual({ path: '/home/alice/a.gguf' });
  });
});

describe('tabs, filter and sort', () => {
  const models = [
    model({ id: 'a', name: 'alpha', source: 'Ollama', sizeBytes: 1 * MB }),
    model({ id: 'b', name: 'Beta', source: 'LmStudio', sizeBytes: 3 * MB }),
    model({ id: 'c', name: 'gamma', source: 'LmStudio', sizeBytes: 2 * MB }),
  ];

  it('counts rows per tab and shows only the active tab', async () => {
    const { $, $$ } = await mountScanned(models);
    expect($$('.tab__count').map((c) => c.textContent)).toEqual([
      '3',
      '1',
      '2',
      '0',
      '0',
      '0',
      '0',
      '0',
      '0',
      '0',
      '0',
      '0',
    ]);
    fireEvent.click($('.tab[data-tab="lmstudio"]')!);
    await waitFor(() => expect($('.tab--active')!.textContent).toBe('LM Studio2'));
    expect(rowIds($$)).toEqual(['b', 'c']);
  });

  it('filters with a count and a clear button', async () => {
    const { $, $$ } = await mountScanned(models);
    const input = $<HTMLInputElement>('.searchbar__input')!;
    expect(input.placeholder).toBe('Filter models…');
    expect($('.searchbar__count')).toBeNull();
    fireEvent.input(input, { target: { value: 'BET' } });
    await waitFor(() => expect($('.searchbar__count')!.textContent).toBe('1 of 3'));
    expect(rowIds($$)).toEqual(['b']);
    fireEvent.click($('.searchbar__clear')!);
    await waitFor(() => expect($('.searchbar__count')).toBeNull());
    expect($('.searchbar__clear')).toBeNull();
    expect(rowIds($$)).toEqual(['b', 'c', 'a']);
  });

  it('sorts by Name ascending, then descending', async () => {
    const { $, $$ } = await mountScanned(models);
    const header = () => $('th[data-sort="name"]')!;
    expect($('th.sort-header--active')!.dataset.sort).toBe('sizeBytes');
    expect($('th.sort-header--active .sort-icon--active')!.textContent).toBe('↓');
    expect(header().querySelector('.sort-icon--inactive')!.textContent).toBe('⇅');
    fireEvent.click(header());
    await waitFor(() => expect(header().classList.contains('sort-header--active')).toBe(true));
    expect(header().querySelector('.sort-icon--active')!.textContent).toBe('↑');
    expect(rowIds($$)).toEqual(['a', 'b', 'c']);
    fireEvent.click(header());
    await waitFor(() => expect(header().querySelector('.sort-icon--active')!.textContent).toBe('↓'));
    expect(rowIds($$)).toEqual(['c', 'b', 'a']);
  });
});

describe('selection and footer', () => {
  const models = [
    model({ id: 'a', sizeBytes: 1 * MB }),
    model({ id: 'b', sizeBytes: 3 * MB }),
    model({ id: 'c', sizeBytes: 2 * MB }),
  ];

  it('selects one row, then all, then none', async () => {
    const { $, $$ } = await mountScanned(models);
    fireEvent.click($('tr[data-id="a"] .checkbox')!);
    await waitFor(() => expect($('.footer__info')!.textContent).toBe('1 model selected · 1.0 MB'));
    expect($('tr[data-id="a"]')!.classList.contains('row--selected')).toBe(true);
    expect($('tr[data-id="a"] .checkbox')!.classList.contains('checkbox--checked')).toBe(true);

    const all = $('thead .checkbox')!;
    fireEvent.click(all);
    await waitFor(() => expect($('.footer__info')!.textContent).toBe('3 models selected · 6.0 MB'));
    expect(all.classList.contains('checkbox--checked')).toBe(true);
    expect($$('.row--selected')).toHaveLength(3);
    expect($('.footer__move-btn')!.textContent).toBe('Move to Drive→');
    expect($('.footer__move-btn')!.title).toBe('Move selected models to an external drive (symlink left in place)');
    expect($('.footer__trash-btn')!.textContent).toBe('Move to Trash');

    fireEvent.click(all);
    await waitFor(() => expect($('.footer')).toBeNull());
  });

  it('clears the selection when the tab changes', async () => {
    const { $ } = await mountScanned(models);
    fireEvent.click($('thead .checkbox')!);
    await waitFor(() => expect($('.footer')).not.toBeNull());
    fireEvent.click($('.tab[data-tab="lmstudio"]')!);
    await waitFor(() => expect($('.footer')).toBeNull());
  });

  it('trashes the selected rows from the footer', async () => {
    const { $, $$, fake } = await mountScanned(models, {
      move_models_to_trash: () => ({
        success: false,
        deletedPaths: [models[0]!.primaryPath, models[1]!.primaryPath],
        error: 'Could not trash gamma',
        entryIds: ['ea', 'eb'],
      }),
    });
    fireEvent.click($('thead .checkbox')!);
    await waitFor(() => expect($('.footer')).not.toBeNull());
    fireEvent.click($('.footer__trash-btn')!);
    await waitFor(() =>
      expect($('.toast .toast__message')!.textContent).toBe(
        'Moved 2 of 3 models (4.0 MB) to Trash. Could not trash gamma',
      ),
    );
    expect($('.toast__action')!.textContent).toBe('Undo');
    expect(fake.callsOf('move_models_to_trash')).toHaveLength(1);
    expect(rowIds($$)).toEqual(['c']);
    expect($('.footer')).toBeNull();
  });

  it('moves one row and names the folder from the home folder', async () => {
    const { $, $$ } = await mountScanned(models, {
      pick_move_destination_folder: () => '/home/alice/Backup',
      move_to_external: () => ({ success: true, movedTo: ['x'], symlinksCreated: ['y'], freedBytes: 1, error: null }),
    });
    fireEvent.click($('tr[data-id="b"] .action-btn--move')!);
    await waitFor(() => expect($('.dialog__title')?.textContent).toBe(`Move ${models[1]!.name} (3.0 MB) to ~/Backup?`));
    clockMs += 1000;
    fireEvent.click($('.dialog__confirm')!);
    await waitFor(() => expect($('.toast')!.textContent).toBe('✓Moved to ~/Backup · symlink left in place'));
    expect(rowIds($$)).toEqual(['c', 'a']);
  });

  it('trashes one row from its button', async () => {
    const { $, $$ } = await mountScanned(models, {
      move_to_trash: () => ({ success: true, deletedPaths: ['x'], error: null }),
    });
    fireEvent.click($('tr[data-id="b"] .action-btn--trash')!);
    await waitFor(() => expect($('.toast')!.textContent).toBe(`✓Moved ${models[1]!.name} to Trash`));
    expect($('.toast')!.className).toBe('toast toast--success');
    expect(rowIds($$)).toEqual(['c', 'a']);
    expect($('.topbar__total strong')!.textContent).toBe('3.0 MB');
  });
});

describe('custom folders panel', () => {
  it('appears on the Custom tab; its add button opens the folder picker', async () => {
    const { $, fake } = mount({ pick_folder: () => null });
    expect($('.custom-paths')).toBeNull();
    fireEvent.click($('.tab[data-tab="custom"]')!);
    await waitFor(() => expect($('.custom-paths')).not.toBeNull());
    expect($('.custom-paths__title')!.textContent).toBe('Scanned folders');
    expect($('.custom-paths__add')!.textContent).toBe('+ Add Folder');
    fireEvent.click($('.custom-paths__add')!);
    await waitFor(() => expect(fake.callsOf('pick_folder')).toHaveLength(1));
    expect(fake.callsOf('add_custom_path')).toHaveLength(0);
  });

  it('shows the stored paths, removes one and shows the empty text', async () => {
    const paths = ['/data/checkpoints'];
    const { $, $$, store } = mount({
      get_custom_paths: () => paths.slice(),
      remove_custom_path: (args) => {
        paths.splice(paths.indexOf(args.path as string), 1);
        return null;
      },
    });
    await act(() => store.actions.init());
    fireEvent.click($('.tab[data-tab="custom"]')!);
    await waitFor(() => expect($$('.custom-paths__path').map((p) => p.textContent)).toEqual(['/data/checkpoints']));
    fireEvent.click($('.custom-paths__remove')!);
    await waitFor(() => expect($('.dialog__title')!.textContent).toBe('Stop scanning /data/checkpoints?'));
    clockMs += 5000;
    fireEvent.click($('.dialog__confirm')!);
    await waitFor(() =>
      expect($('.custom-paths__empty')!.textContent).toBe(
        'No custom folders yet. Click "+ Add Folder" or "+ Folder" in the tabs to add a directory.',
      ),
    );
  });
});

describe('update banner', () => {
  it('shows a newer version with notes and a download link, until dismissed', async () => {
    const { $, store } = mount({
      check_update: () => ({ version: '0.4.0', notes: 'Faster scans', download_url: 'https://corvane.app/download' }),
    });
    await act(() => store.actions.init());
    expect($('.update-banner__text')!.textContent).toBe('Version 0.4.0 is available — Faster scans');
    expect($('.update-banner__text strong')!.textContent).toBe('0.4.0');
    const link = $<HTMLAnchorElement>('.update-banner__download')!;
    expect(link.textContent).toBe('Download ↗');
    expect(link.getAttribute('href')).toBe('https://corvane.app/download');
    fireEvent.click($('.update-banner__dismiss')!);
    await waitFor(() => expect($('.update-banner')).toBeNull());
  });

  it('leaves out empty notes and a download address that is not https', async () => {
    const { $, store } = mount({
      check_update: () => ({ version: '1.0.0', notes: '', download_url: 'javascript:alert(1)' }),
    });
    await act(() => store.actions.init());
    expect($('.update-banner__text')!.textContent).toBe('Version 1.0.0 is available');
    expect($('.update-banner__download')).toBeNull();
  });
});

describe('export', () => {
  it('saves the report and says so', async () => {
    const { $, fake } = await mountScanned([model({ name: 'a|b' })], {
      export_report: () => ({ path: '/x', inDesktop: true, desktopError: null }),
    });
    fireEvent.click($('.topbar__export-btn')!);
    await waitFor(() => expect($('.toast')!.textContent).toBe('Report saved to Desktop'));
    expect($('.toast')!.className).toBe('toast toast--info');
    expect($('.toast__icon')).toBeNull();
    expect(fake.callsOf('export_report')[0]!.args.content).toContain('| a\\|b | LM Studio |');
  });
});

describe('unreadable restore log', () => {
  it('shows why in the Trash view and keeps the log aside at the button', async () => {
    const error = 'The restore log could not be read: it is cut short or is not JSON; nothing was changed';
    let unreadable = true;
    const { $, fake, store } = mount({
      scan_trash: () => {
        if (unreadable) throw { code: ErrorCode.corrupt, message: error };
        return [];
      },
      set_aside_trash_log: () => {
        unreadable = false;
        return { keptAs: '/home/alice/.corvane/trash_log.json.corrupt-1700000000' };
      },
    });
    await act(() => store.actions.init());
    fireEvent.click($('.tab--trash')!);
    await waitFor(() => expect($('.trash-panel--error')).not.toBeNull());
    expect($('.trash-panel__text')!.textContent).toBe(error);
    expect($('.trash-panel__empty')).toBeNull();
    fireEvent.click($('.trash-panel__aside')!);
    await waitFor(() => expect($('.trash-panel--error')).toBeNull());
    expect(fake.callsOf('set_aside_trash_log')).toHaveLength(1);
    expect($('.toast')!.textContent).toContain(
      'The old restore log was kept as /home/alice/.corvane/trash_log.json.corrupt-1700000000',
    );
    expect($('.trash-panel__empty')).not.toBeNull();
  });

  it('keeps the entries it has when listing fails for another reason', async () => {
    let fail = false;
    const { store } = mount({
      scan_trash: () => {
        if (fail) throw 'Another Corvane window or command is changing trash_log.json; try again in a moment.';
        return [trashEntry({ id: 'e1' })];
      },
    });
    await act(() => store.actions.init());
    fail = true;
    await act(() => store.actions.refreshTrash());
    expect(store.getState().trashEntries.map((e) => e.id)).toEqual(['e1']);
    expect(store.getState().trashLogError).toBeNull();
  });

  it('tells an unreadable log by its code, never by the words of the error', async () => {
    const text = 'The restore log could not be read: it is cut short or is not JSON; nothing was changed';
    let code: number = ErrorCode.busy;
    const { store } = mount({
      scan_trash: () => {
        throw { code, message: text };
      },
    });
    await act(() => store.actions.refreshTrash());
    expect(store.getState().trashLogError).toBeNull();
    code = ErrorCode.corrupt;
    await act(() => store.actions.refreshTrash());
    expect(store.getState().trashLogError).toBe(text);
  });
});
