import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/ipc';
import { createStore } from '../src/state/store';
import { TRASH_BURST_MS } from '../src/state/slices/trash';
import { fakeDisk } from './fakeDisk';
import { fakeBridge, LINUX_UA, model } from './helpers';

afterEach(() => setBridge(null));

let clockMs = 5_000_000;

async function setup() {
  const models = ['a', 'b', 'c', 'd'].map((id, i) =>
    model({ id, name: `${id}.gguf`, sizeBytes: (10 - i) * 1_000_000 }),
  );
  const disk = fakeDisk(models);
  const fake = fakeBridge(disk.handlers);
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs });
  await store.actions.scan();
  const row = (id: string) => store.derived().rows.find((r) => r.id === id)!;
  const visible = () => store.derived().visibleRows.map((r) => r.id);
  return { fake, store, disk, row, visible };
}

describe('undo of the last action', () => {
  it('puts back every row of single trashes clicked in quick succession', async () => {
    const { fake, store, row, visible } = await setup();
    const a = store.actions.trashOne(row('a'));
    clockMs += 250;
    const b = store.actions.trashOne(row('b'));
    await Promise.all([a, b]);
    clockMs += 250;
    await store.actions.trashOne(row('c'));
    expect(visible()).toEqual(['d']);
    expect(store.getState().toast).toMatchObject({ message: 'Moved 3 models to Trash', type: 'success' });
    store.getState().toast!.action!.run();
    await vi.waitFor(() => expect(visible()).toEqual(['a', 'b', 'c', 'd']));
    expect(fake.callsOf('restore_many_from_trash').map((c) => c.args)).toEqual([{ entryIds: ['e-a', 'e-b', 'e-c'] }]);
  });

  it('starts a new action after a pause, or after another message', async () => {
    const { fake, store, row } = await setup();
    await store.actions.trashOne(row('a'));
    clockMs += TRASH_BURST_MS + 1;
    await store.actions.trashOne(row('b'));
    expect(store.getState().toast?.message).toBe('Moved b.gguf to Trash');
    clockMs += 100;
    store.actions.showToast('Something else', 'info');
    clockMs += 100;
    await store.actions.trashOne(row('c'));
    expect(store.getState().toast?.message).toBe('Moved c.gguf to Trash');
    store.getState().toast!.action!.run();
    await vi.waitFor(() => expect(fake.callsOf('restore_many_from_trash')).toHaveLength(1));
    expect(fake.callsOf('restore_many_from_trash')[0]!.args).toEqual({ entryIds: ['e-c'] });
  });

  it('gives each trashed row a reason and its own Undo, and a bulk trash one Undo for all', async () => {
    const { fake, store, visible } = await setup();
    store.actions.toggleOne('a');
    store.actions.toggleOne('c');
    await store.actions.trashSelected();
    const departed = store.getState().departed;
    expect(departed.get('a')).toEqual({ text: 'a.gguf moved to Trash', entryIds: ['e-a'], undoing: false });
    expect(departed.get('c')).toEqual({ text: 'c.gguf moved to Trash', entryIds: ['e-c'], undoing: false });
    // The placeholder's Undo: only its row.
    const undoA = store.actions.undoRow('a');
    expect(store.getState().departed.get('a')!.undoing).toBe(true);
    await undoA;
    await vi.waitFor(() => expect(visible()).toEqual(['a', 'b', 'd']));
    expect(fake.callsOf('restore_many_from_trash')[0]!.args).toEqual({ entryIds: ['e-a'] });
    // The row is back: its reason is gone with it.
    await vi.waitFor(() => expect(store.getState().departed.has('a')).toBe(false));
    expect(store.getState().departed.has('c')).toBe(true);
  });

  it('restores all rows of a bulk trash from the toast', async () => {
    const { fake, store, visible } = await setup();
    for (const id of ['a', 'b', 'c']) store.actions.toggleOne(id);
    await store.actions.trashSelected();
    expect(visible()).toEqual(['d']);
    store.getState().toast!.action!.run();
    await vi.waitFor(() => expect(visible()).toEqual(['a', 'b', 'c', 'd']));
    expect(fake.callsOf('restore_many_from_trash')).toHaveLength(1);
    expect(fake.callsOf('restore_many_from_trash')[0]!.args).toEqual({ entryIds: ['e-a', 'e-b', 'e-c'] });
  });
});
