import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/ipc';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult } from './helpers';

afterEach(() => setBridge(null));

let clockMs = 1_000_000;

const hub = model({ id: 'hf-models--org--model', name: 'org/model', source: 'HuggingFace' });
const other = model({ id: 'lmstudio-x' });
const items = [
  {
    id: 'waste:detachedRevision:models--org--model@3f2a9c1b07de',
    modelId: hub.id,
    kind: 'detachedRevision',
    diskBytes: 2_000_000_000,
    paths: ['/h/snap'],
  },
  {
    id: 'waste:incompleteDownload:models--org--model/ab.incomplete',
    modelId: hub.id,
    kind: 'incompleteDownload',
    diskBytes: 100_000_000,
    paths: ['/h/ab.incomplete'],
  },
];

async function setup(handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge({
    scan_all: () => scanResult([hub, other]),
    find_store_waste: () => ({ items }),
    ...handlers,
  });
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs });
  await store.actions.scan();
  await vi.waitFor(() => expect(store.getState().waste.size).toBe(1));
  return { fake, store, actions: store.actions };
}

describe('store waste', () => {
  it('is looked for after each scan and kept by row', async () => {
    const { fake, store } = await setup();
    expect(fake.callsOf('find_store_waste')[0]!.args).toEqual({ includeLoose: false });
    expect(store.getState().waste.get(hub.id)?.bytes).toBe(2_100_000_000);
    expect(store.getState().waste.has(other.id)).toBe(false);
  });

  it('shows no waste when the find fails', async () => {
    const fake = fakeBridge({
      scan_all: () => scanResult([hub]),
      find_store_waste: () => {
        throw 'broken';
      },
    });
    setBridge(fake.bridge);
    const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs });
    await store.actions.scan();
    await vi.waitFor(() => expect(fake.callsOf('find_store_waste')).toHaveLength(1));
    expect(store.getState().waste.size).toBe(0);
    expect(store.getState().toast).toBeNull();
  });

  it('lists what goes and does nothing on no', async () => {
    const { fake, store, actions } = await setup();
    const row = store.derived().rows.find((r) => r.id === hub.id)!;
    const pending = actions.pruneWaste(row);
    expect(store.getState().confirm).toMatchObject({
      title: 'Prune org/model?',
      message:
        '2.10 GB in old revisions and unfinished downloads goes to the trash; it stays on disk until you empty it, and you can restore it until then.',
      details: ['Old revision 3f2a9c1b07de (2.00 GB)', 'Unfinished download ab.incomplete (100.0 MB)'],
      confirmLabel: 'Move to Trash',
    });
    actions.answerConfirm(false);
    await pending;
    expect(fake.callsOf('prune_store_waste')).toHaveLength(0);
  });

  it('prunes on yes, offers Undo and scans again', async () => {
    const { fake, store, actions } = await setup({
      prune_store_waste: () => ({
        pruned: items.map((i) => i.id),
        skipped: [],
        freedBytes: 2_100_000_000,
        entryIds: ['e1'],
      }),
    });
    const row = store.derived().rows.find((r) => r.id === hub.id)!;
    const pending = actions.pruneWaste(row);
    clockMs += 1000;
    actions.answerConfirm(true);
    await pending;
    expect(fake.callsOf('prune_store_waste')[0]!.args).toEqual({
      itemIds: items.map((i) => i.id),
      includeLoose: false,
    });
    expect(store.getState().toast).toMatchObject({ message: 'Pruned 2.10 GB from org/model', type: 'success' });
    expect(store.getState().toast!.action?.label).toBe('Undo');
    expect(fake.callsOf('scan_all')).toHaveLength(2);
    await vi.waitFor(() => expect(fake.callsOf('find_store_waste')).toHaveLength(2));
  });

  it('says what was skipped', async () => {
    const { store, actions } = await setup({
      prune_store_waste: () => ({
        pruned: [],
        skipped: [{ id: items[0]!.id, reason: 'Not found in a fresh scan' }],
        freedBytes: 0,
        entryIds: [],
      }),
    });
    const pending = actions.pruneWaste(store.derived().rows.find((r) => r.id === hub.id)!);
    clockMs += 1000;
    actions.answerConfirm(true);
    await pending;
    expect(store.getState().toast).toMatchObject({ message: 'Not found in a fresh scan', type: 'error' });
  });
});
