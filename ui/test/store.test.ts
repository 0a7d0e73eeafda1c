import { afterEach, describe, expect, it, vi } from 'vitest';
import { ErrorCode, setBridge } from '../src/ipc';
import { buildReport } from '../src/lib/report';
import type { ModelEntry } from '../src/lib/types';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult, trashEntry } from './helpers';

const MB = 1_000_000;

afterEach(() => setBridge(null));

// The clock of the double-click guards; tests move it on by hand.
let clockMs = 1_000_000;
const later = (ms = 500) => {
  clockMs += ms;
};

function setup(handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge(handlers);
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA, now: () => new Date(2024, 2, 5), clock: () => clockMs });
  return { fake, store, actions: store.actions };
}

async function withScan(models: ModelEntry[], handlers: Record<string, Handler> = {}) {
  const ctx = setup({ scan_all: () => scanResult(models), ...handlers });
  await ctx.actions.scan();
  return ctx;
}

const ids = (rows: { id: string }[]) => rows.map((r) => r.id);

/** Says yes to the question asked before a move, once it is there. */
async function agree(store: ReturnType<typeof createStore>) {
  await vi.waitFor(() => expect(store.getState().confirm).not.toBeNull());
  later();
  store.actions.answerConfirm(true);
}

describe('start-up', () => {
  it('loads trash entries, custom folders and a newer update, without scanning', async () => {
    const entry = trashEntry();
    const { fake, store } = setup({
      scan_trash: () => [entry],
      get_custom_paths: () => ['/data/models'],
      check_update: () => ({ version: '0.3.1', notes: 'Faster scans', download_url: 'https://corvane.app/dl' }),
    });
    await store.actions.init();
    expect(fake.commands().sort()).toEqual([
      'check_update',
      'get_custom_paths',
      'get_freed_total',
      'get_last_scan',
      'get_move_log',
      'get_preferences',
      'scan_trash',
    ]);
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

  it('scans with the loose-file switch as it was left, and remembers each change', async () => {
    const { fake, store, actions } = setup({
      get_preferences: () => ({ includeLoose: true }),
      scan_all: () => scanResult([]),
    });
    await actions.init();
    expect(store.getState().includeLoose).toBe(true);
    await actions.scan();
    expect(fake.callsOf('scan_all')[0]!.args).toEqual({ includeLoose: true, columns: true });
    actions.toggleLoose();
    expect(fake.callsOf('set_preferences').map((c) => c.args)).toEqual([{ includeLoose: false }]);
  });

  it.each([
    ['a failing read', () => Promise.reject('no home')],
    ['an answer of another shape', () => ({ includeLoose: 'yes' })],
  ])('starts with the loose-file switch off after %s', async (_label, handler) => {
    const { store, actions } = setup({ get_preferences: handler });
    await actions.init();
    expect(store.getState().includeLoose).toBe(false);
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
    expect(fake.callsOf('scan_all')).toHaveLength(0);
    const pending = actions.scan();
    expect(store.getState().scanning).toBe(true);
    await pending;
    expect(fake.callsOf('scan_all')[0]!.args).toEqual({ includeLoose: true, columns: true });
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
    expect(d.ollamaWarning).toEqual({ running: true, damaged: 0 });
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

  it('sums what the selected rows free on disk, their bytes where a row has no on-disk figure', async () => {
    const rows = [
      model({ id: 'sparse', sizeBytes: 2000 * MB, reclaimableBytes: 2000 * MB, diskBytes: 4096 }),
      model({ id: 'small-files', sizeBytes: 200_000, reclaimableBytes: 200_000, diskBytes: 8_261_632 }),
      model({ id: 'older', sizeBytes: 3 * MB, reclaimableBytes: 3 * MB }),
    ];
    const { store, actions } = await withScan(rows);
    actions.toggleAll(ids(store.derived().visibleRows));
    expect(store.derived().selectedBytes).toBe(4096 + 8_261_632 + 3 * MB);
  });

  it('shows no Ollama warning without a risky Ollama row', async () => {
    const { store } = await withScan([model({ source: 'Ollama', deleteRisk: 'Safe' })]);
    expect(store.derived().ollamaWarning).toBeNull();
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

  describe('the header checkbox', () => {
    const many = [
      model({ id: 'a', name: 'alpha', sizeBytes: 3 * MB, reclaimableBytes: 3 * MB }),
      model({ id: 'b', name: 'beta', sizeBytes: 2 * MB, reclaimableBytes: 2 * MB }),
      model({ id: 'c', name: 'gamma', sizeBytes: 1 * MB, reclaimableBytes: 1 * MB, source: 'Ollama' }),
    ];

    it('selects every row in view, keeps them through a sort, and clears on the second click', async () => {
      const { store, actions } = await withScan(many);
      actions.setFilter('a');
      actions.toggleVisible();
      let d = store.derived();
      expect(d.allSelected).toBe(true);
      expect(ids(d.selectedRows)).toEqual(ids(d.visibleRows));
      expect(d.selectedBytes).toBe(6 * MB);
      expect(['a', 'b', 'c'].map(d.isSelected)).toEqual([true, true, true]);
      actions.sort('name');
      d = store.derived();
      expect(ids(d.selectedRows)).toEqual(['a', 'b', 'c']);
      expect(d.allSelected).toBe(true);
      actions.toggleVisible();
      expect(store.derived().selectedRows).toEqual([]);
      expect(store.getState().selectedIds.size).toBe(0);
    });

    it('selects only the rows the tab and the filter show', async () => {
      const { store, actions } = await withScan(many);
      actions.setTab('ollama');
      actions.toggleVisible();
      expect([...store.getState().selectedIds]).toEqual(['c']);
      expect(ids(store.derived().selectedRows)).toEqual(['c']);
    });

    it('unticks and ticks single rows after selecting all', async () => {
      const { store, actions } = await withScan(many);
      actions.toggleVisible();
      actions.toggleOne('b');
      let d = store.derived();
      expect(d.allSelected).toBe(false);
      expect(ids(d.selectedRows)).toEqual(['a', 'c']);
      expect(d.isSelected('b')).toBe(false);
      expect(store.getState().selectedIds.size).toBe(2);
      expect([...store.getState().selectedIds].sort()).toEqual(['a', 'c']);
      actions.toggleOne('b');
      d = store.derived();
      expect(d.allSelected).toBe(true);
      expect(d.selectedBytes).toBe(6 * MB);
    });

    it('keeps the remaining rows selected when some leave the scan, and adds no new ones', async () => {
      let models = many;
      const { store, actions } = await withScan(many, { scan_all: () => scanResult(models) });
      actions.toggleVisible();
      actions.removeIds(['a']);
      expect(ids(store.derived().selectedRows)).toEqual(['b', 'c']);
      // A new scan brings a row nobody ticked.
      models = [...many, model({ id: 'd', name: 'delta' })];
      await actions.scan();
      const d = store.derived();
      expect(ids(d.visibleRows)).toContain('d');
      expect(d.isSelected('d')).toBe(false);
      expect(ids(d.selectedRows).sort()).toEqual(['b', 'c']);
    });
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
    const entry = trashEntry({ id: 'a-1', originalPaths: ['/p/a', '/p/a2'] });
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
    // The space is still on disk, in the trash: no "freed".
    expect(s.toast).toMatchObject({ message: 'Moved a.gguf to Trash', type: 'success' });
    expect(s.toast!.action!.label).toBe('Undo');
    expect(s.trashEntries).toEqual([entry]);
  });

  it('says on which volumes the trashed data takes space until the trash is emptied', async () => {
    const { store, actions } = await withScan([row()], {
      move_to_trash: () => ({
        success: true,
        deletedPaths: ['/media/drive/a', '/p/a'],
        error: null,
        freedBytes: 2 * MB,
        volumes: [{ mountPoint: '/media/drive', bytes: 2 * MB }],
      }),
    });
    await actions.trashOne(store.derived().rows[0]!);
    expect(store.getState().toast?.message).toBe('Moved a.gguf to Trash · frees 2.0 MB on /media/drive when emptied');
  });

  it('undoes the trash: restores the entry it made and scans again in the background', async () => {
    let trashed = false;
    let restored = false;
    const { fake, store, actions } = await withScan([row(), model({ id: 'b' })], {
      move_to_trash: () => {
        trashed = true;
        return { success: true, deletedPaths: ['/p/a', '/p/a2'], error: null };
      },
      scan_trash: () =>
        trashed && !restored ? [trashEntry({ id: 'old' }), trashEntry({ id: 'a-1', originalPaths: ['/p/a'] })] : [],
      restore_many_from_trash: (args) => {
        restored = true;
        return { done: args.entryIds, failed: [] };
      },
    });
    // An entry that was there before is not this action's.
    store.getState().trashEntries.push(trashEntry({ id: 'old' }));
    await actions.trashOne(store.derived().rows.find((r) => r.id === 'a')!);
    expect(ids(store.derived().rows)).toEqual(['b']);
    store.getState().toast!.action!.run();
    await vi.waitFor(() => expect(store.getState().refreshing).toBe(false));
    await vi.waitFor(() => expect(fake.callsOf('scan_all')).toHaveLength(2));
    expect(fake.callsOf('restore_many_from_trash')[0]!.args).toEqual({ entryIds: ['a-1'] });
    await vi.waitFor(() => expect(ids(store.derived().rows)).toEqual(['a', 'b']));
    expect(store.getState().toast).toMatchObject({ message: 'Restored successfully', type: 'success' });
    expect(store.getState().scanning).toBe(false);
  });

  it('ignores a second click on a row whose trash is under way', async () => {
    let answer!: (v: unknown) => void;
    const { fake, store, actions } = await withScan([row(), model({ id: 'b' })], {
      move_to_trash: () => new Promise((resolve) => (answer = resolve)),
    });
    const a = store.derived().rows.find((r) => r.id === 'a')!;
    const first = actions.trashOne(a);
    await actions.trashOne(a);
    answer({ success: true, deletedPaths: ['/p/a'], error: null });
    await first;
    expect(fake.callsOf('move_to_trash')).toHaveLength(1);
    expect(store.getState().pendingIds.size).toBe(0);
  });

  it('asks with a second click before trashing a Risky row', async () => {
    const risky = model({ id: 'r', name: 'llama3:8b', source: 'Ollama', deleteRisk: 'Risky' });
    const { fake, store, actions } = await withScan([risky], {
      move_to_trash: () => ({ success: true, deletedPaths: [risky.primaryPath], error: null }),
    });
    await actions.trashOne(store.derived().rows[0]!);
    expect(store.getState().armed).toMatchObject({ key: 'trash:r' });
    // The second click of a double-click is no answer.
    later(100);
    await actions.trashOne(store.derived().rows[0]!);
    expect(fake.callsOf('move_to_trash')).toHaveLength(0);
    later(400);
    await actions.trashOne(store.derived().rows[0]!);
    expect(fake.callsOf('move_to_trash')).toHaveLength(1);
    expect(store.getState().armed).toBeNull();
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

  it('drops a partly trashed row but reports the failure', async () => {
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
  const pathOf = (id: string) => models.find((m) => m.id === id)!.primaryPath;

  it('trashes the rows in one command; the message counts what went and offers Undo', async () => {
    const { fake, store, actions } = await withScan(models, {
      move_models_to_trash: (args) => {
        expect(store.getState().working).toBe(true);
        const trashed = (args.modelIds as string[]).filter((id) => id !== 'c');
        return {
          success: false,
          deletedPaths: trashed.map(pathOf),
          error: 'Could not trash c: busy',
          entryIds: trashed.map((id) => `e-${id}`),
        };
      },
      restore_many_from_trash: (args) => ({ done: args.entryIds, failed: [] }),
    });
    for (const id of ['a', 'b', 'c']) actions.toggleOne(id);
    const pending = actions.trashSelected();
    expect(store.getState().progress).toMatchObject({ done: 0, total: 3 });
    await pending;
    // Visible order: by size, largest first.
    expect(fake.callsOf('move_models_to_trash')[0]!.args).toEqual({ modelIds: ['b', 'c', 'a'], includeLoose: false });
    expect(ids(store.derived().rows)).toEqual(['c', 'keep']);
    const s = store.getState();
    expect(s.working).toBe(false);
    expect(s.progress).toBeNull();
    expect(s.selectedIds.size).toBe(0);
    expect(s.toast).toMatchObject({
      message: 'Moved 2 of 3 models (4.0 MB) to Trash. Could not trash c: busy',
      type: 'error',
      sticky: true,
    });
    expect(fake.callsOf('scan_trash')).toHaveLength(1);
    s.toast!.action!.run();
    await vi.waitFor(() => expect(fake.callsOf('restore_many_from_trash')).toHaveLength(1));
    expect(fake.callsOf('restore_many_from_trash')[0]!.args).toEqual({ entryIds: ['e-b', 'e-a'] });
  });

  it('says "model" for one row, and shows nothing as moved when nothing was', async () => {
    const { store, actions } = await withScan(models, {
      move_models_to_trash: (args) => ({
        success: true,
        deletedPaths: (args.modelIds as string[]).map(pathOf),
        error: null,
        entryIds: ['e'],
      }),
    });
    actions.toggleOne('a');
    await actions.trashSelected();
    expect(ids(store.derived().rows)).not.toContain('a');
    expect(store.getState().toast?.message).toBe('Moved 1 model (1.0 MB) to Trash');
  });

  it('shows a failed command as an error and keeps the rows', async () => {
    const { store, actions } = await withScan(models, {
      move_models_to_trash: () => {
        throw 'Model was not found in the latest scan: a';
      },
    });
    actions.toggleOne('a');
    await actions.trashSelected();
    expect(ids(store.derived().rows)).toContain('a');
    expect(store.getState().toast).toMatchObject({
      message: 'Model was not found in the latest scan: a',
      type: 'error',
    });
    expect(store.getState().working).toBe(false);
  });

  it('does nothing without selected rows', async () => {
    const { fake, store, actions } = await withScan(models);
    actions.toggleOne('a');
    actions.setTab('ollama');
    await actions.trashSelected();
    expect(fake.callsOf('move_models_to_trash')).toHaveLength(0);
    expect(store.getState().toast).toBeNull();
  });

  it('shows progress, and Cancel stops after the current item', async () => {
    let report!: (done: number, total: number) => void;
    let finish!: () => void;
    let cancelled = 0;
    const many = Array.from({ length: 5 }, (_, i) => model({ id: `m${i}`, sizeBytes: (i + 1) * MB }));
    const fake = fakeBridge({ scan_all: () => scanResult(many) });
    setBridge((command, args, onProgress) => {
      if (command !== 'move_models_to_trash') return fake.bridge(command, args);
      report = onProgress!;
      const result = new Promise((resolve) => {
        finish = () =>
          resolve({
            success: true,
            deletedPaths: [many[4]!.primaryPath, many[3]!.primaryPath],
            error: null,
            entryIds: ['x', 'y'],
          });
      }) as Promise<unknown> & { cancel?: () => void };
      result.cancel = () => (cancelled += 1);
      return result;
    });
    const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs });
    await store.actions.scan();
    store.actions.toggleAll(ids(store.derived().visibleRows));
    const pending = store.actions.trashSelected();
    await vi.waitFor(() => expect(report).toBeDefined());
    report(2, 5);
    expect(store.getState().progress).toMatchObject({ done: 2, total: 5, cancelling: false });
    store.actions.cancelBulk();
    store.actions.cancelBulk();
    expect(cancelled).toBe(1);
    expect(store.getState().progress!.cancelling).toBe(true);
    finish();
    await pending;
    expect(ids(store.derived().rows)).toEqual(['m0', 'm1', 'm2']);
    expect(store.getState().toast).toMatchObject({
      message: 'Stopped: moved 2 of 5 models (9.0 MB) to Trash',
      type: 'info',
    });
  });
});

describe('confirm gates', () => {
  const many = Array.from({ length: 11 }, (_, i) => model({ id: `m${i}`, sizeBytes: MB }));

  it.each([
    ['more than ten rows', many, 'Move 11 models to Trash?'],
    ['a Risky row', [model({ id: 'r', name: 'llama', deleteRisk: 'Risky' })], 'Move 1 model to Trash?'],
  ])('asks before a bulk trash of %s; no trashes nothing', async (_what, models, title) => {
    const { fake, store, actions } = await withScan(models, {
      move_models_to_trash: () => ({ success: true, deletedPaths: [], error: null, entryIds: [] }),
    });
    actions.toggleAll(ids(store.derived().visibleRows));
    const pending = actions.trashSelected();
    expect(store.getState().confirm).toMatchObject({ title, confirmLabel: 'Move to Trash' });
    actions.answerConfirm(false);
    await pending;
    expect(fake.callsOf('move_models_to_trash')).toHaveLength(0);
    expect(store.getState().confirm).toBeNull();
  });

  it('names the Risky rows and goes ahead on yes, but not on a double-click', async () => {
    const models = [model({ id: 'r', name: 'llama', deleteRisk: 'Risky' }), model({ id: 's', name: 'safe' })];
    const { fake, store, actions } = await withScan(models, {
      move_models_to_trash: () => ({ success: true, deletedPaths: [], error: null, entryIds: [] }),
    });
    actions.toggleAll(ids(store.derived().visibleRows));
    const pending = actions.trashSelected();
    expect(store.getState().confirm!.details[0]).toContain('1 of them is marked Risky (llama)');
    actions.answerConfirm(true);
    expect(store.getState().confirm).not.toBeNull();
    later();
    actions.answerConfirm(true);
    await pending;
    expect(fake.callsOf('move_models_to_trash')).toHaveLength(1);
  });

  it('trashes up to ten rows that are not Risky without asking', async () => {
    const { fake, store, actions } = await withScan(many.slice(0, 10), {
      move_models_to_trash: () => ({ success: true, deletedPaths: [], error: null, entryIds: [] }),
    });
    actions.toggleAll(ids(store.derived().visibleRows));
    await actions.trashSelected();
    expect(fake.callsOf('move_models_to_trash')).toHaveLength(1);
  });

  it('Escape answers no', async () => {
    const { store, actions } = await withScan(many);
    actions.toggleAll(ids(store.derived().visibleRows));
    const pending = actions.trashSelected();
    actions.escape();
    await pending;
    expect(store.getState().confirm).toBeNull();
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
    const pending = actions.moveOne(store.derived().rows.find((r) => r.id === 'a')!);
    await agree(store);
    await pending;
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
    const pending = actions.moveOne(store.derived().rows[0]!);
    await agree(store);
    await pending;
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
    const pending = actions.moveSelected();
    await agree(store);
    await pending;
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

  it('names the rows whose files would clash', async () => {
    const clashing = [
      model({ id: 'x', name: 'run-a', primaryPath: '/home/alice/a/step-15000.safetensors' }),
      model({ id: 'y', name: 'run-b', primaryPath: '/home/alice/b/step-15000.safetensors' }),
      model({ id: 'z', name: 'other' }),
    ];
    const { store, actions } = await withScan(clashing, {
      pick_move_destination_folder: () => '/media/usb',
      move_models_to_external: () => ({
        success: false,
        movedTo: [],
        symlinksCreated: [],
        freedBytes: 0,
        error: 'Destination would contain multiple items named step-15000.safetensors',
        errorCode: ErrorCode.nameClash,
      }),
    });
    actions.toggleAll(['x', 'y', 'z']);
    const pending = actions.moveSelected();
    await agree(store);
    await vi.waitFor(() => expect(store.getState().confirm?.title).toBe('Keep each model in its own folder?'));
    // Declining the offer of a folder each leaves the error naming the rows.
    actions.answerConfirm(false);
    await pending;
    expect(store.getState().toast).toMatchObject({
      message:
        'Destination would contain multiple items named step-15000.safetensors: ' +
        'run-a (~/a/step-15000.safetensors), run-b (~/b/step-15000.safetensors). ' +
        'Move them one at a time, or to different folders.',
      type: 'error',
    });
  });

  it('tells a clash by its code, never by the words of the error', async () => {
    const rows = [
      model({ id: 'x', name: 'run-a', primaryPath: '/home/alice/a/step-15000.safetensors' }),
      model({ id: 'y', name: 'run-b', primaryPath: '/home/alice/b/step-15000.safetensors' }),
    ];
    const { fake, store, actions } = await withScan(rows, {
      pick_move_destination_folder: () => '/media/usb',
      move_models_to_external: () => ({
        success: false,
        movedTo: [],
        symlinksCreated: [],
        freedBytes: 0,
        error: 'Destination would contain multiple items named step-15000.safetensors',
        errorCode: ErrorCode.invalidInput,
      }),
    });
    actions.toggleAll(['x', 'y']);
    const pending = actions.moveSelected();
    await agree(store);
    await pending;
    expect(store.getState().confirm).toBeNull();
    expect(fake.callsOf('move_models_apart')).toHaveLength(0);
    expect(store.getState().toast).toMatchObject({
      message: 'Destination would contain multiple items named step-15000.safetensors',
      type: 'error',
    });
  });

  it('offers a folder each to rows whose files clash, and moves them apart on yes', async () => {
    const clashing = [
      model({ id: 'x', name: 'run-a', primaryPath: '/home/alice/a/step-15000.safetensors' }),
      model({ id: 'y', name: 'run-b', primaryPath: '/home/alice/b/step-15000.safetensors' }),
    ];
    const { fake, store, actions } = await withScan(clashing, {
      pick_move_destination_folder: () => '/media/usb',
      move_models_to_external: () => ({
        success: false,
        movedTo: [],
        symlinksCreated: [],
        freedBytes: 0,
        error: 'Destination would contain multiple items named step-15000.safetensors',
        errorCode: ErrorCode.nameClash,
      }),
      move_models_apart: () => ({ success: true, movedTo: [], symlinksCreated: [], freedBytes: 0, error: null }),
    });
    actions.toggleAll(['x', 'y']);
    const pending = actions.moveSelected();
    await agree(store);
    await vi.waitFor(() => expect(store.getState().confirm?.title).toBe('Keep each model in its own folder?'));
    expect(store.getState().confirm).toMatchObject({
      title: 'Keep each model in its own folder?',
      message:
        'Destination would contain multiple items named step-15000.safetensors: ' +
        'run-a (~/a/step-15000.safetensors), run-b (~/b/step-15000.safetensors).',
      details: ['Each goes into a folder named after it in /media/usb.'],
      confirmLabel: 'Move into folders',
    });
    later();
    actions.answerConfirm(true);
    await pending;
    expect(fake.callsOf('move_models_apart')[0]!.args).toEqual({
      destDir: '/media/usb',
      modelIds: ['x', 'y'],
      includeLoose: false,
      createSymlink: true,
    });
    expect(ids(store.derived().rows)).toEqual([]);
    expect(store.getState().toast?.message).toBe('Moved 2 models to drive · symlinks left in place');
    expect(store.getState().working).toBe(false);
  });

  it('shows "Move failed" for a failed answer without error', async () => {
    const { store, actions } = await withScan(models, {
      pick_move_destination_folder: () => '/media/usb',
      move_models_to_external: () => ({ success: false, movedTo: [], symlinksCreated: [], freedBytes: 0, error: null }),
    });
    actions.toggleOne('a');
    const pending = actions.moveSelected();
    await agree(store);
    await pending;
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
    const pending = actions.moveSelected();
    if (handlers.move_models_to_external) await agree(store);
    await pending;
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
  it('restore calls restore_from_trash, reloads the trash and scans again without hiding the table', async () => {
    const { fake, store, actions } = await withScan([model({ id: 'b' })], { restore_from_trash: () => null });
    const seen = { refreshing: false, scanning: false };
    store.subscribe(() => {
      seen.refreshing ||= store.getState().refreshing;
      seen.scanning ||= store.getState().scanning;
    });
    await actions.restore('e1');
    expect(seen).toEqual({ refreshing: true, scanning: false });
    expect(fake.callsOf('restore_from_trash')[0]!.args).toEqual({ entryId: 'e1' });
    expect(store.getState().toast).toMatchObject({ message: 'Restored successfully', type: 'success' });
    expect(fake.callsOf('scan_trash')).toHaveLength(1);
    expect(fake.callsOf('scan_all')).toHaveLength(2);
  });

  it('restore without a scan does not scan', async () => {
    const { fake, actions } = setup({ restore_from_trash: () => null });
    await actions.restore('e1');
    expect(fake.callsOf('scan_all')).toHaveLength(0);
  });

  it('Forever asks with a second click, then deletes and tells the bytes of what it deleted', async () => {
    const { fake, store, actions } = setup({
      delete_permanently: () => null,
      scan_trash: () => [trashEntry({ id: 'e1', sizeBytes: 5 * MB })],
    });
    await actions.refreshTrash();
    await actions.deleteForever('e1');
    expect(fake.callsOf('delete_permanently')).toHaveLength(0);
    expect(store.getState().armed).toMatchObject({ key: 'forever:e1' });
    later(50);
    await actions.deleteForever('e1');
    expect(fake.callsOf('delete_permanently')).toHaveLength(0);
    later();
    await actions.deleteForever('e1');
    expect(fake.callsOf('delete_permanently')[0]!.args).toEqual({ entryId: 'e1' });
    expect(store.getState().toast).toMatchObject({ message: 'Deleted permanently (5.0 MB)', type: 'success' });
    expect(fake.callsOf('scan_trash')).toHaveLength(2);
  });

  it('Forever counts the bytes on disk when the core reports them', async () => {
    const { store, actions } = setup({
      delete_permanently: () => null,
      scan_trash: () => [{ ...trashEntry({ id: 'e1', sizeBytes: 5 * MB }), diskBytes: 4 * MB }],
    });
    await actions.refreshTrash();
    await actions.deleteForever('e1');
    later();
    await actions.deleteForever('e1');
    expect(store.getState().toast!.message).toBe('Deleted permanently · freed 4.0 MB');
  });

  it('an armed Forever goes back after a while', async () => {
    vi.useFakeTimers();
    try {
      const { store, actions } = setup({ delete_permanently: () => null });
      await actions.deleteForever('e1');
      expect(store.getState().armed).not.toBeNull();
      vi.advanceTimersByTime(4000);
      expect(store.getState().armed).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['restore', 'restore_from_trash'],
    ['deleteForever', 'delete_permanently'],
  ] as const)('%s shows the error, until dismissed', async (action, command) => {
    const { store, actions } = setup({
      [command]: () => {
        throw 'Trash entry not found';
      },
    });
    await actions[action]('e1');
    later();
    await actions[action]('e1');
    expect(store.getState().toast).toMatchObject({ message: 'Trash entry not found', type: 'error', sticky: true });
  });
});

describe('trash view', () => {
  const entries = [
    trashEntry({ id: 'e1', modelName: 'one', sizeBytes: 1 * MB, originalPaths: ['/home/alice/one.gguf'] }),
    trashEntry({ id: 'e2', modelName: 'two', sizeBytes: 2 * MB, originalPaths: ['/home/alice/two.gguf'] }),
    trashEntry({ id: 'e3', modelName: 'three', sizeBytes: 3 * MB, originalPaths: ['/home/alice/three.gguf'] }),
  ];

  function trashSetup(handlers: Record<string, Handler> = {}) {
    let left = entries.map((e) => e.id);
    const ctx = setup({
      scan_trash: () => entries.filter((e) => left.includes(e.id)),
      restore_many_from_trash: (args) => {
        left = left.filter((id) => !(args.entryIds as string[]).includes(id));
        return { done: args.entryIds, failed: [] };
      },
      delete_many_permanently: (args) => {
        const wanted = args.entryIds as string[];
        left = left.filter((id) => !wanted.includes(id) || id === 'e3');
        return {
          done: wanted.filter((id) => id !== 'e3'),
          failed: wanted.includes('e3') ? [{ entryId: 'e3', error: 'Permission denied' }] : [],
        };
      },
      ...handlers,
    });
    return ctx;
  }

  it('lists every entry, sorted and filtered, with a count on its tab; the All tab keeps them too', async () => {
    const { store, actions } = trashSetup();
    await actions.init();
    expect(store.derived().trashCount).toBe(3);
    expect(ids(store.derived().tableRows)).toEqual(['trash-display-e1', 'trash-display-e2', 'trash-display-e3']);
    actions.setTab('trash');
    expect(ids(store.derived().tableRows)).toEqual(['trash-display-e3', 'trash-display-e2', 'trash-display-e1']);
    actions.setFilter('TW');
    expect(ids(store.derived().tableRows)).toEqual(['trash-display-e2']);
    expect(store.derived().trashDiskBytes).toBe(6 * MB);
  });

  it('restores the selected entries in one command', async () => {
    const { fake, store, actions } = trashSetup();
    await actions.init();
    actions.setTab('trash');
    actions.toggleTrashOne('e1');
    actions.toggleTrashOne('e2');
    expect(store.derived().selectedTrashBytes).toBe(3 * MB);
    await actions.restoreSelected();
    expect(fake.callsOf('restore_many_from_trash')[0]!.args).toEqual({ entryIds: ['e2', 'e1'] });
    expect(store.getState().toast!.message).toBe('Restored 2 items');
    expect(store.derived().trashCount).toBe(1);
    expect(store.getState().trashSelectedIds.size).toBe(0);
  });

  it('deletes the selected entries after asking, and names what failed', async () => {
    const { fake, store, actions } = trashSetup();
    await actions.init();
    actions.setTab('trash');
    actions.toggleTrashAll(['e1', 'e2', 'e3']);
    const pending = actions.deleteSelectedForever();
    expect(store.getState().confirm).toMatchObject({
      title: 'Delete 3 items forever?',
      message: 'This deletes 6.0 MB of files and cannot be undone.',
      danger: true,
    });
    later();
    actions.answerConfirm(true);
    await pending;
    expect(fake.callsOf('delete_many_permanently')[0]!.args).toEqual({ entryIds: ['e3', 'e2', 'e1'] });
    expect(store.getState().toast).toMatchObject({
      message: 'Deleted 2 of 3 (3.0 MB). 1 item could not be deleted: Permission denied',
      type: 'error',
    });
    expect(store.derived().trashCount).toBe(1);
  });

  it('empties every entry after asking, and tells the bytes of what it deleted', async () => {
    const { fake, store, actions } = trashSetup({
      delete_many_permanently: (args) => ({ done: args.entryIds, failed: [] }),
    });
    await actions.init();
    const pending = actions.emptyTrash();
    expect(store.getState().confirm!.title).toBe("Empty Corvane's trash items?");
    later();
    actions.answerConfirm(true);
    await pending;
    expect(fake.callsOf('delete_many_permanently')[0]!.args).toEqual({ entryIds: ['e1', 'e2', 'e3'] });
    expect(store.getState().toast!.message).toBe("Emptied Corvane's trash items (6.0 MB)");
  });

  it('does not empty when the answer is no', async () => {
    const { fake, actions } = trashSetup();
    await actions.init();
    const pending = actions.emptyTrash();
    actions.answerConfirm(false);
    await pending;
    expect(fake.callsOf('delete_many_permanently')).toHaveLength(0);
  });
});

describe('scan problems', () => {
  it('lists the scan errors once each and opens and closes their list', async () => {
    const { store, actions } = setup({
      scan_all: () => ({ ...scanResult([]), errors: ['Cannot parse manifest a', 'Cannot parse manifest a', 'b'] }),
    });
    await actions.scan();
    expect(store.derived().problems).toEqual([
      { text: 'Cannot parse manifest a', count: 2 },
      { text: 'b', count: 1 },
    ]);
    actions.toggleProblems();
    expect(store.getState().problemsOpen).toBe(true);
    actions.escape();
    expect(store.getState().problemsOpen).toBe(false);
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

  it('removes a folder after asking, or shows the failure', async () => {
    const { fake, store, actions } = setup({ remove_custom_path: () => null });
    const pending = actions.removeCustomFolder('/data');
    expect(store.getState().confirm).toMatchObject({
      title: 'Stop scanning /data?',
      message: 'Its models leave the list. Nothing on disk is touched.',
      confirmLabel: 'Remove folder',
      danger: false,
    });
    expect(fake.callsOf('remove_custom_path')).toHaveLength(0);
    later();
    actions.answerConfirm(true);
    await pending;
    expect(fake.callsOf('remove_custom_path')[0]!.args).toEqual({ path: '/data' });
    expect(fake.callsOf('get_custom_paths')).toHaveLength(1);
    expect(store.getState().toast).toMatchObject({ message: 'Stopped scanning /data', type: 'success' });

    const failing = setup({
      remove_custom_path: () => {
        throw 'Cannot save';
      },
    });
    const failed = failing.actions.removeCustomFolder('/data');
    later();
    failing.actions.answerConfirm(true);
    await failed;
    expect(failing.store.getState().toast).toMatchObject({ message: 'Cannot save', type: 'error' });
  });

  it('keeps the folder when the answer is no', async () => {
    const { fake, actions } = setup({ remove_custom_path: () => null });
    const pending = actions.removeCustomFolder('/data');
    later();
    actions.answerConfirm(false);
    await pending;
    expect(fake.callsOf('remove_custom_path')).toHaveLength(0);
  });

  it('takes the rows of the folder out at once, and Undo adds it back and scans again', async () => {
    let paths = ['/data/models', '/data/models/keep', '/srv/other'];
    const inside = model({ id: 'custom-a', source: 'Custom', primaryPath: '/data/models/a.gguf' });
    const deeper = model({ id: 'custom-b', source: 'Custom', primaryPath: '/data/models/sub/b.gguf' });
    const kept = model({ id: 'custom-keep', source: 'Custom', primaryPath: '/data/models/keep/k.gguf' });
    const elsewhere = model({ id: 'custom-o', source: 'Custom', primaryPath: '/srv/other/o.gguf' });
    const alike = model({ id: 'custom-p', source: 'Custom', primaryPath: '/data/models-old/p.gguf' });
    const store = model({ id: 'lmstudio-x', source: 'LmStudio', primaryPath: '/data/models/x.gguf' });
    const all = [inside, deeper, kept, elsewhere, alike, store];
    const ctx = await withScan(all, {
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
    await ctx.actions.init();
    ctx.actions.toggleAll(['custom-a', 'custom-o']);
    const pending = ctx.actions.removeCustomFolder('/data/models');
    later();
    ctx.actions.answerConfirm(true);
    await pending;
    expect(ids(ctx.store.derived().rows)).toEqual(['custom-keep', 'custom-o', 'custom-p', 'lmstudio-x']);
    expect([...ctx.store.getState().selectedIds]).toEqual(['custom-o']);
    expect(ctx.store.getState().customPaths).toEqual(['/data/models/keep', '/srv/other']);
    expect(ctx.fake.callsOf('scan_all')).toHaveLength(1);

    const toast = ctx.store.getState().toast!;
    expect(toast.action!.label).toBe('Undo');
    toast.action!.run();
    await vi.waitFor(() => expect(ctx.fake.callsOf('scan_all')).toHaveLength(2));
    expect(ctx.fake.callsOf('add_custom_path')[0]!.args).toEqual({ path: '/data/models' });
    await vi.waitFor(() => expect(ids(ctx.store.derived().rows)).toEqual(ids(all)));
    expect(ctx.store.getState().customPaths).toContain('/data/models');
    expect(ctx.store.getState().toast).toBeNull();
  });
});

describe('export report', () => {
  const models = [model({ id: 'a', name: 'a|b', sizeBytes: 70 * MB }), model({ id: 'b', sizeBytes: 70 * MB })];

  it('saves the report of every row, with the trash and the scan errors, and says where', async () => {
    const { fake, store, actions } = await withScan(models, {
      export_report: () => ({
        path: '/home/alice/Desktop/corvane-report-2024-03-05.md',
        inDesktop: true,
        desktopError: null,
      }),
      scan_trash: () => [trashEntry()],
    });
    await actions.refreshTrash();
    actions.setTab('whisper');
    actions.setFilter('zzz');
    await actions.exportReport();
    const content = fake.callsOf('export_report')[0]!.args.content as string;
    expect(content).toBe(
      buildReport({
        rows: store.derived().rows,
        summary: store.derived().summary,
        now: new Date(2024, 2, 5),
        site: 'https://corvane.app',
        trashEntries: [trashEntry()],
        errors: [],
      }),
    );
    expect(content).toContain('| a\\|b ⚠ DUP | LM Studio |');
    expect(content).toContain("## In Corvane's Trash");
    expect(store.getState().toast).toMatchObject({ message: 'Report saved to Desktop', type: 'info' });
  });

  it('says where the report went when the Desktop could not take it', async () => {
    const { store, actions } = await withScan(models, {
      export_report: () => ({
        path: '/home/alice/corvane-report-2024-03-05.md',
        inDesktop: false,
        desktopError: 'No such file or directory',
      }),
    });
    await actions.exportReport();
    expect(store.getState().toast).toMatchObject({
      message:
        'Report saved to ~/corvane-report-2024-03-05.md (the Desktop folder could not be used: No such file or directory)',
      type: 'info',
      sticky: true,
    });
  });

  it('shows a failure to save until dismissed', async () => {
    const { store, actions } = await withScan(models, {
      export_report: () => {
        throw 'Cannot save the report to /home/alice/corvane-report-2024-03-05.md: Permission denied';
      },
    });
    await actions.exportReport();
    expect(store.getState().toast).toMatchObject({
      message: 'Cannot save the report to /home/alice/corvane-report-2024-03-05.md: Permission denied',
      type: 'error',
      sticky: true,
    });
  });
});

describe('reveal', () => {
  it('shows a failure as an error toast', async () => {
    const { fake, store, actions } = setup({
      reveal_in_finder: () => {
        throw 'Cannot show the file: gone';
      },
    });
    await actions.reveal('/p/a');
    expect(fake.callsOf('reveal_in_finder')[0]!.args).toEqual({ path: '/p/a' });
    expect(store.getState().toast).toMatchObject({ message: 'Cannot show the file: gone', type: 'error' });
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
