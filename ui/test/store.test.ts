import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/ipc';
import { buildReport } from '../src/lib/report';
import type { ModelEntry } from '../src/lib/types';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult, trashEntry } from './helpers';

const MB = 1_000_000;

afterEach(() => setBridge(null));

function setup(handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge(handlers);
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA, now: () => new Date(2024, 2, 5) });
  return { fake, store, actions: store.actions };
}

async function withScan(models: ModelEntry[], handlers: Record<string, Handler> = {}) {
  const ctx = setup({ scan_all: () => scanResult(models), ...handlers });
  await ctx.actions.scan();
  return ctx;
}

const ids = (rows: { id: string }[]) => rows.map((r) => r.id);

describe('start-up', () => {
  it('loads trash entries, custom folders and a newer update, without scanning', async () => {
    const entry = trashEntry();
    const { fake, store } = setup({
      scan_trash: () => [entry],
      get_custom_paths: () => ['/data/models'],
      check_update: () => ({ version: '0.3.1', notes: 'Faster scans', download_url: 'https://corvane.app/dl' }),
    });
    await store.actions.init();
    expect(fake.commands().sort()).toEqual(['check_update', 'get_custom_paths', 'scan_trash']);
    const s = store.getState();
    expect(s.trashEntries).toEqual([entry]);
    expect(s.customPaths).toEqual(['/data/models']);
    expect(s.update?.version).toBe('0.3.1');
    expect(s.scanResult).toBeNull();
  });

  it.each([
    ['the same version', () => ({ version: '0.3.0' })],
    ['an older version', () => ({ version: '0.2.9' })],
    ['a manifest without a version', () => ({})],
    [
      'a failing check',
      () => {
        throw 'network down';
      },
    ],
  ])('shows no update for %s', async (_label, handler) => {
    const { store } = setup({ check_update: handler });
    await store.actions.init();
    expect(store.getState().update).toBeNull();
    expect(store.getState().toast).toBeNull();
  });

  it('keeps the earlier lists when a refresh fails', async () => {
    const { store } = setup({
      scan_trash: () => {
        throw 'log unreadable';
      },
      get_custom_paths: () => {
        throw 'no home';
      },
    });
    await store.actions.init();
    expect(store.getState().trashEntries).toEqual([]);
    expect(store.getState().customPaths).toEqual([]);
    expect(store.getState().toast).toBeNull();
  });
});

describe('scan', () => {
  it('scans with the loose-file switch and keeps the result', async () => {
    const models = [model({ id: 'a' })];
    const { fake, store, actions } = setup({ scan_all: () => scanResult(models) });
    actions.toggleLoose();
    expect(fake.calls).toHaveLength(0);
    const pending = actions.scan();
    expect(store.getState().scanning).toBe(true);
    await pending;
    expect(fake.callsOf('scan_all')[0]!.args).toEqual({ includeLoose: true });
    expect(store.getState().scanning).toBe(false);
    expect(ids(store.derived().rows)).toEqual(['a']);
  });

  it('keeps the earlier result and shows the error in the top bar when a scan fails', async () => {
    let fail = false;
    const { store, actions } = await withScan([model({ id: 'a' })], {
      scan_all: () => {
        if (fail) throw 'Disk went away';
        return scanResult([model({ id: 'a' })]);
      },
    });
    actions.toggleOne('a');
    fail = true;
    await actions.scan();
    const s = store.getState();
    expect(s.scanError).toBe('Disk went away');
    expect(s.toast).toBeNull();
    expect(ids(store.derived().rows)).toEqual(['a']);
    expect(s.selectedIds.has('a')).toBe(true);
    fail = false;
    await actions.scan();
    expect(store.getState().scanError).toBeNull();
  });

  it('treats an unreadable answer as a failed scan', async () => {
    const { store, actions } = setup({ scan_all: () => null });
    await actions.scan();
    expect(store.getState().scanError).toBeTruthy();
    expect(store.getState().scanResult).toBeNull();
  });
});

describe('derived rows', () => {
  const models = [
    model({ id: 'small', source: 'Ollama', sizeBytes: 1 * MB, deleteRisk: 'Risky' }),
    model({ id: 'big', source: 'LmStudio', sizeBytes: 9 * MB }),
    model({ id: 'mid', source: 'Whisper', sizeBytes: 5 * MB }),
  ];

  it('sorts by size, descending, at first and counts tabs without trash rows', async () => {
    const { store } = await withScan(models, { scan_trash: () => [trashEntry({ id: 't1' })] });
    await store.actions.refreshTrash();
    const d = store.derived();
    expect(ids(d.visibleRows)).toEqual(['big', 'mid', 'small']);
    expect(ids(d.tableRows)).toEqual(['big', 'mid', 'small', 'trash-display-t1']);
    expect(d.counts.all).toBe(3);
    expect(d.counts.lmstudio).toBe(1);
    expect(d.ollamaWarning).toBe(true);
  });

  it('lists trash rows after the scan rows whatever the sort, only in the All tab', async () => {
    const { store, actions } = await withScan(models, {
      scan_trash: () => [trashEntry({ id: 't1', sizeBytes: 99 * MB })],
    });
    await actions.refreshTrash();
    actions.sort('sizeBytes');
    expect(ids(store.derived().tableRows)).toEqual(['small', 'mid', 'big', 'trash-display-t1']);
    actions.setTab('custom');
    expect(store.derived().tableRows).toEqual([]);
    actions.setTab('lmstudio');
    expect(ids(store.derived().tableRows)).toEqual(['big']);
  });

  it('counts only visible scan rows as selected', async () => {
    const { store, actions } = await withScan(models, { scan_trash: () => [trashEntry({ id: 't1' })] });
    await actions.refreshTrash();
    actions.toggleAll(ids(store.derived().tableRows));
    expect(store.getState().selectedIds.size).toBe(4);
    expect(ids(store.derived().selectedRows)).toEqual(['big', 'mid', 'small']);
    expect(store.derived().selectedBytes).toBe(15 * MB);
  });

  it('shows no Ollama warning without a risky Ollama row', async () => {
    const { store } = await withScan([model({ source: 'Ollama', deleteRisk: 'Safe' })]);
    expect(store.derived().ollamaWarning).toBe(false);
  });
});

describe('selection, tabs, filter and sort', () => {
  const models = [model({ id: 'a', name: 'alpha' }), model({ id: 'b', name: 'beta' })];

  it('toggles one id on and off', async () => {
    const { store, actions } = await withScan(models);
    actions.toggleOne('a');
    expect([...store.getState().selectedIds]).toEqual(['a']);
    actions.toggleOne('a');
    expect(store.getState().selectedIds.size).toBe(0);
  });

  it('selects all, then clears on the second toggle', async () => {
    const { store, actions } = await withScan(models);
    actions.toggleOne('a');
    actions.toggleAll(['a', 'b']);
    expect([...store.getState().selectedIds].sort()).toEqual(['a', 'b']);
    actions.toggleAll(['a', 'b']);
    expect(store.getState().selectedIds.size).toBe(0);
  });

  it.each([
    ['changing tab', (a: ReturnType<typeof createStore>['actions']) => a.setTab('ollama')],
    ['changing the filter text', (a: ReturnType<typeof createStore>['actions']) => a.setFilter('al')],
  ])('%s clears the selection', async (_label, change) => {
    const { store, actions } = await withScan(models);
    actions.toggleAll(['a', 'b']);
    change(actions);
    expect(store.getState().selectedIds.size).toBe(0);
  });

  it('sorts by name ascending first, then descending; size starts descending', async () => {
    const { store, actions } = await withScan(models);
    actions.sort('name');
    expect([store.getState().sortField, store.getState().sortDir]).toEqual(['name', 'asc']);
    expect(ids(store.derived().visibleRows)).toEqual(['a', 'b']);
    actions.sort('name');
    expect(store.getState().sortDir).toBe('desc');
    expect(ids(store.derived().visibleRows)).toEqual(['b', 'a']);
    actions.sort('sizeBytes');
    expect([store.getState().sortField, store.getState().sortDir]).toEqual(['sizeBytes', 'desc']);
  });
});

describe('trash one', () => {
  const row = () =>
    model({ id: 'a', name: 'a.gguf', sizeBytes: 3 * MB, reclaimableBytes: 2 * MB, allPaths: ['/p/a', '/p/a2'] });

  it('moves the row to the trash, updates totals and selection, and reloads the trash', async () => {
    const entry = trashEntry({ id: 'a-1' });
    let trashed = false;
    const { fake, store, actions } = await withScan([row(), model({ id: 'b', sizeBytes: 5 * MB })], {
      move_to_trash: () => {
        trashed = true;
        return { success: true, deletedPaths: ['/p/a', '/p/a2'], error: null };
      },
      scan_trash: () => (trashed ? [entry] : []),
    });
    actions.toggleOne('a');
    actions.toggleOne('b');
    await actions.trashOne(store.derived().rows.find((r) => r.id === 'a')!);
    expect(fake.callsOf('move_to_trash')[0]!.args).toEqual({
      modelId: 'a',
      modelName: 'a.gguf',
      source: 'LmStudio',
      sizeBytes: 2 * MB,
      allPaths: ['/p/a', '/p/a2'],
    });
    const s = store.getState();
    expect(ids(store.derived().rows)).toEqual(['b']);
    expect(s.scanResult!.summary.totalBytes).toBe(5 * MB);
    expect([...s.selectedIds]).toEqual(['b']);
    expect(s.toast).toMatchObject({ message: 'Moved to Trash · freed 2.0 MB', type: 'success' });
    expect(s.trashEntries).toEqual([entry]);
  });

  it('leaves the row and shows nothing when nothing was trashed', async () => {
    const { fake, store, actions } = await withScan([row()], {
      move_to_trash: () => ({ success: false, deletedPaths: [], error: null }),
    });
    await actions.trashOne(store.derived().rows[0]!);
    expect(ids(store.derived().rows)).toEqual(['a']);
    expect(store.getState().toast).toBeNull();
    expect(fake.callsOf('scan_trash')).toHaveLength(0);
  });

  it('shows the reason when nothing could be trashed', async () => {
    const { store, actions } = await withScan([row()], {
      move_to_trash: () => ({ success: false, deletedPaths: [], error: 'Could not trash /p/a: denied' }),
    });
    await actions.trashOne(store.derived().rows[0]!);
    expect(ids(store.derived().rows)).toEqual(['a']);
    expect(store.getState().toast).toMatchObject({ message: 'Could not trash /p/a: denied', type: 'error' });
  });

  it('drops a partly trashed row but reports the failure instead of the freed space', async () => {
    const { store, actions } = await withScan([row()], {
      move_to_trash: () => ({ success: false, deletedPaths: ['/p/a'], error: 'Could not trash /p/a2: busy' }),
    });
    await actions.trashOne(store.derived().rows[0]!);
    expect(store.derived().rows).toEqual([]);
    expect(store.getState().toast).toMatchObject({ message: 'Could not trash /p/a2: busy', type: 'error' });
  });

  it('shows a failed call as an error toast', async () => {
    const { store, actions } = await withScan([row()], {
      move_to_trash: () => {
        throw 'invalid args `sizeBytes` for command `move_to_trash`: bad';
      },
    });
    await actions.trashOne(store.derived().rows[0]!);
    expect(store.getState().toast).toMatchObject({
      message: 'invalid args `sizeBytes` for command `move_to_trash`: bad',
      type: 'error',
    });
    expect(ids(store.derived().rows)).toEqual(['a']);
  });
});

describe('trash selected', () => {
  const models = [
    model({ id: 'a', sizeBytes: 1 * MB }),
    model({ id: 'b', sizeBytes: 3 * MB }),
    model({ id: 'c', sizeBytes: 2 * MB }),
    model({ id: 'keep', sizeBytes: 9 * MB }),
  ];

  it('trashes rows one after the other; the message counts every selected row', async () => {
    let inFlight = 0;
    const { fake, store, actions } = await withScan(models, {
      move_to_trash: async (args) => {
        inFlight += 1;
        expect(inFlight).toBe(1);
        await Promise.resolve();
        inFlight -= 1;
        if (args.modelId === 'c') throw 'Could not trash c';
        return { success: true, deletedPaths: ['x'], error: null };
      },
    });
    for (const id of ['a', 'b', 'c']) actions.toggleOne(id);
    const pending = actions.trashSelected();
    expect(store.getState().working).toBe(true);
    await pending;
    // Visible order: by size, largest first.
    expect(fake.callsOf('move_to_trash').map((c) => c.args.modelId)).toEqual(['b', 'c', 'a']);
    expect(ids(store.derived().rows)).toEqual(['c', 'keep']);
    const s = store.getState();
    expect(s.working).toBe(false);
    expect(s.selectedIds.size).toBe(0);
    expect(s.toast).toMatchObject({ message: 'Moved 3 models to Trash · freed 6.0 MB', type: 'success' });
    expect(fake.callsOf('scan_trash')).toHaveLength(1);
  });

  it('says "model" for one row and ignores answers that trashed nothing', async () => {
    const { store, actions } = await withScan(models, {
      move_to_trash: () => ({ success: false, deletedPaths: [], error: null }),
    });
    actions.toggleOne('a');
    await actions.trashSelected();
    expect(ids(store.derived().rows)).toContain('a');
    expect(store.getState().toast?.message).toBe('Moved 1 model to Trash · freed 1.0 MB');
  });

  it('does nothing without selected rows', async () => {
    const { fake, store, actions } = await withScan(models);
    actions.toggleOne('a');
    actions.setTab('ollama');
    await actions.trashSelected();
    expect(fake.callsOf('move_to_trash')).toHaveLength(0);
    expect(store.getState().toast).toBeNull();
  });
});

describe('move one', () => {
  const row = () => model({ id: 'a', name: 'a.gguf' });

  it.each([
    [['/home/alice/a.gguf'], 'Moved to ~/External/models · symlink left in place'],
    [[], 'Moved to ~/External/models'],
  ])('moves the row (symlinks %j)', async (symlinks, message) => {
    const { fake, store, actions } = await withScan([row(), model({ id: 'b' })], {
      pick_move_destination_folder: () => '/home/alice/External/models',
      move_to_external: () => ({
        success: true,
        movedTo: ['x'],
        symlinksCreated: symlinks,
        freedBytes: 1,
        error: null,
      }),
    });
    actions.toggleOne('a');
    await actions.moveOne(store.derived().rows.find((r) => r.id === 'a')!);
    expect(fake.callsOf('move_to_external')[0]!.args).toEqual({
      destDir: '/home/alice/External/models',
      modelId: 'a',
      includeLoose: false,
      createSymlink: true,
    });
    expect(ids(store.derived().rows)).toEqual(['b']);
    expect(store.getState().selectedIds.size).toBe(0);
    expect(store.getState().toast).toMatchObject({ message, type: 'success' });
    expect(store.getState().working).toBe(false);
  });

  it.each([
    [{ success: false, movedTo: [], symlinksCreated: [], freedBytes: 0, error: null }, 'Move failed'],
    [{ success: false, movedTo: [], symlinksCreated: [], freedBytes: 0, error: '' }, 'Move failed'],
    [
      {
        success: false,
        movedTo: [],
        symlinksCreated: [],
        freedBytes: 0,
        error: 'Destination must be an existing folder',
      },
      'Destination must be an existing folder',
    ],
  ])('shows a failed move as an error (%j)', async (answer, message) => {
    const { store, actions } = await withScan([row()], {
      pick_move_destination_folder: () => '/media/usb',
      move_to_external: () => answer,
    });
    await actions.moveOne(store.derived().rows[0]!);
    expect(ids(store.derived().rows)).toEqual(['a']);
    expect(store.getState().toast).toMatchObject({ message, type: 'error' });
  });

  it('stops when no folder is chosen', async () => {
    const { fake, store, actions } = await withScan([row()], { pick_move_destination_folder: () => null });
    await actions.moveOne(store.derived().rows[0]!);
    expect(fake.callsOf('move_to_external')).toHaveLength(0);
    expect(store.getState().toast).toBeNull();
  });

  it('shows a failed call as an error', async () => {
    const { store, actions } = await withScan([row()], {
      pick_move_destination_folder: () => {
        throw 'Destination must be a folder';
      },
    });
    await actions.moveOne(store.derived().rows[0]!);
    expect(store.getState().toast).toMatchObject({ message: 'Destination must be a folder', type: 'error' });
  });
});

describe('move selected', () => {
  const models = [model({ id: 'a', sizeBytes: 2 * MB }), model({ id: 'b', sizeBytes: 1 * MB }), model({ id: 'c' })];

  it('moves the selected rows and leaves symlinks', async () => {
    const { fake, store, actions } = await withScan(models, {
      pick_move_destination_folder: () => '/media/usb',
      move_models_to_external: () => {
        expect(store.getState().working).toBe(true);
        return { success: true, movedTo: [], symlinksCreated: [], freedBytes: 0, error: null };
      },
    });
    actions.toggleLoose();
    actions.toggleOne('b');
    actions.toggleOne('a');
    await actions.moveSelected();
    expect(fake.callsOf('move_models_to_external')[0]!.args).toEqual({
      destDir: '/media/usb',
      modelIds: ['a', 'b'],
      includeLoose: true,
      createSymlink: true,
    });
    expect(ids(store.derived().rows)).toEqual(['c']);
    expect(store.getState().selectedIds.size).toBe(0);
    expect(store.getState().working).toBe(false);
    expect(store.getState().toast?.message).toBe('Moved 2 models to drive · symlinks left in place');
  });

  it('shows "Move failed" for a failed answer without error', async () => {
    const { store, actions } = await withScan(models, {
      pick_move_destination_folder: () => '/media/usb',
      move_models_to_external: () => ({ success: false, movedTo: [], symlinksCreated: [], freedBytes: 0, error: null }),
    });
    actions.toggleOne('a');
    await actions.moveSelected();
    expect(store.getState().toast).toMatchObject({ message: 'Move failed', type: 'error' });
    expect(store.getState().working).toBe(false);
    expect(ids(store.derived().rows)).toHaveLength(3);
    expect(store.getState().selectedIds.has('a')).toBe(true);
  });

  const fail = (text: string) => (): never => {
    throw text;
  };
  it.each<[string, Record<string, Handler>, string]>([
    ['the picker', { pick_move_destination_folder: fail('no dialog') }, 'no dialog'],
    [
      'the move',
      {
        pick_move_destination_folder: () => '/media/usb',
        move_models_to_external: fail('Destination must be a folder'),
      },
      'Destination must be a folder',
    ],
  ])('clears working and shows the error when %s fails', async (_label, handlers, message) => {
    const { store, actions } = await withScan(models, handlers);
    actions.toggleOne('a');
    await actions.moveSelected();
    expect(store.getState().working).toBe(false);
    expect(store.getState().toast).toMatchObject({ message, type: 'error' });
  });

  it('stops when no folder is chosen', async () => {
    const { fake, store, actions } = await withScan(models, { pick_move_destination_folder: () => null });
    actions.toggleOne('a');
    await actions.moveSelected();
    expect(fake.callsOf('move_models_to_external')).toHaveLength(0);
    expect(store.getState().toast).toBeNull();
  });
});

describe('restore and delete forever', () => {
  it.each([
    ['restore', 'restore_from_trash', 'Restored successfully'],
    ['deleteForever', 'delete_permanently', 'Deleted permanently'],
  ] as const)('%s calls %s and reloads the trash', async (action, command, message) => {
    const { fake, store, actions } = setup({ [command]: () => null });
    await actions[action]('e1');
    expect(fake.callsOf(command)[0]!.args).toEqual({ entryId: 'e1' });
    expect(store.getState().toast).toMatchObject({ message, type: 'success' });
    expect(fake.callsOf('scan_trash')).toHaveLength(1);
  });

  it.each([
    ['restore', 'restore_from_trash'],
    ['deleteForever', 'delete_permanently'],
  ] as const)('%s shows the error', async (action, command) => {
    const { store, actions } = setup({
      [command]: () => {
        throw 'Trash entry not found';
      },
    });
    await actions[action]('e1');
    expect(store.getState().toast).toMatchObject({ message: 'Trash entry not found', type: 'error' });
  });
});

describe('custom folders', () => {
  it('adds a picked folder, reloads the list and says so', async () => {
    let paths: string[] = [];
    const { fake, store, actions } = setup({
      pick_folder: () => '/data/ckpt',
      add_custom_path: (args) => {
        paths = [args.path as string];
        return null;
      },
      get_custom_paths: () => paths,
    });
    await actions.addCustomFolder();
    expect(fake.commands()).toEqual(['pick_folder', 'add_custom_path', 'get_custom_paths']);
    expect(store.getState().customPaths).toEqual(['/data/ckpt']);
    expect(store.getState().toast).toMatchObject({
      message: 'Added folder — click Scan to find models inside',
      type: 'info',
    });
  });

  it('stops when the picker is cancelled', async () => {
    const { fake, store, actions } = setup({ pick_folder: () => null });
    await actions.addCustomFolder();
    expect(fake.commands()).toEqual(['pick_folder']);
    expect(store.getState().toast).toBeNull();
  });

  it('shows a failure to add', async () => {
    const { store, actions } = setup({
      pick_folder: () => '/data',
      add_custom_path: () => {
        throw 'Folder is already in the list';
      },
    });
    await actions.addCustomFolder();
    expect(store.getState().toast).toMatchObject({ message: 'Folder is already in the list', type: 'error' });
  });

  it('removes a folder quietly, or shows the failure', async () => {
    const { fake, store, actions } = setup({ remove_custom_path: () => null });
    await actions.removeCustomFolder('/data');
    expect(fake.callsOf('remove_custom_path')[0]!.args).toEqual({ path: '/data' });
    expect(fake.callsOf('get_custom_paths')).toHaveLength(1);
    expect(store.getState().toast).toBeNull();

    const failing = setup({
      remove_custom_path: () => {
        throw 'Cannot save';
      },
    });
    await failing.actions.removeCustomFolder('/data');
    expect(failing.store.getState().toast).toMatchObject({ message: 'Cannot save', type: 'error' });
  });
});

describe('export report', () => {
  const models = [model({ id: 'a', name: 'a|b', sizeBytes: 70 * MB }), model({ id: 'b', sizeBytes: 70 * MB })];

  it('saves the report of every row and says where', async () => {
    const { fake, store, actions } = await withScan(models, {
      save_report: () => '/home/alice/Desktop/corvane-report.md',
    });
    actions.setTab('whisper');
    actions.setFilter('zzz');
    await actions.exportReport();
    const content = fake.callsOf('save_report')[0]!.args.content as string;
    expect(content).toBe(
      buildReport({
        rows: store.derived().rows,
        summary: store.derived().summary,
        now: new Date(2024, 2, 5),
        site: 'https://corvane.app',
      }),
    );
    expect(content).toContain('| a|b ⚠ DUP | LM Studio |');
    expect(store.getState().toast).toMatchObject({ message: 'Report saved to Desktop', type: 'info' });
  });

  it('shows a failure to save', async () => {
    const { store, actions } = await withScan(models, {
      save_report: () => {
        throw 'No such file or directory (os error 2)';
      },
    });
    await actions.exportReport();
    expect(store.getState().toast).toMatchObject({ message: 'No such file or directory (os error 2)', type: 'error' });
  });
});

describe('reveal', () => {
  it('writes a failure only to the console', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { fake, store, actions } = setup({
      reveal_in_finder: () => {
        throw 'Cannot show the file: gone';
      },
    });
    await actions.reveal('/p/a');
    expect(fake.callsOf('reveal_in_finder')[0]!.args).toEqual({ path: '/p/a' });
    expect(log).toHaveBeenCalledWith('Cannot show the file: gone');
    expect(store.getState().toast).toBeNull();
  });
});

describe('toasts', () => {
  it('gives every toast a new number, even with the same text', () => {
    const { store, actions } = setup();
    actions.showToast('Hi');
    const first = store.getState().toast!;
    actions.showToast('Hi');
    const second = store.getState().toast!;
    expect(first.type).toBe('success');
    expect(second.seq).toBeGreaterThan(first.seq);
    actions.dismissToast();
    expect(store.getState().toast).toBeNull();
  });
});
