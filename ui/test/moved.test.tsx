// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { ErrorCode, setBridge } from '../src/ipc';
import { moveBackQuestion, movedRows, placeOf } from '../src/lib/moved';
import type { MoveLogEntry } from '../src/lib/types';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult } from './helpers';

afterEach(() => {
  cleanup();
  setBridge(null);
});

let clockMs = 1_000_000;

function entry(over: Partial<MoveLogEntry> = {}): MoveLogEntry {
  return {
    id: 'loose-a-1',
    modelId: 'loose-a',
    modelName: 'a.gguf',
    source: 'Loose',
    sizeBytes: 4_000_000,
    movedAt: 1_700_000_000,
    paths: [{ from: '/data/in/a.gguf', to: '/mnt/ext/a.gguf', linkLeft: true }],
    ...over,
  };
}

function setup(handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge(handlers);
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs });
  return { fake, store, actions: store.actions };
}

describe('the Moved view rows', () => {
  it.each([
    ['one path', ['/mnt/ext/a.gguf'], '/mnt/ext/a.gguf'],
    ['paths in one folder', ['/mnt/ext/blobs/x', '/mnt/ext/blobs/y'], '/mnt/ext/blobs'],
    ['paths in different folders', ['/mnt/a/x', '/mnt/b/y', '/mnt/c/z'], '/mnt/a/x and 2 more'],
    ['no path', [], ''],
  ])('places %s', (_label, paths, place) => {
    expect(placeOf(paths)).toBe(place);
  });

  it('lists newest first and filters by name or either place', () => {
    const old = entry({ id: 'old', modelName: 'old.gguf', movedAt: 10 });
    const recent = entry({
      id: 'new',
      modelName: 'new.gguf',
      movedAt: 20,
      paths: [{ from: '/data/b/new.gguf', to: '/media/usb/new.gguf', linkLeft: false }],
    });
    expect(movedRows([old, recent]).map((r) => r.id)).toEqual(['new', 'old']);
    expect(movedRows([old, recent], 'USB').map((r) => r.id)).toEqual(['new']);
    expect(movedRows([old, recent], ' old ').map((r) => r.id)).toEqual(['old']);
    expect(movedRows([old, recent], 'data/in').map((r) => r.id)).toEqual(['old']);
    expect(movedRows([recent])[0]).toMatchObject({
      newPlace: '/media/usb/new.gguf',
      oldPlace: '/data/b/new.gguf',
      links: 0,
    });
  });

  it('asks naming both places, and mentions the links only when some were left', () => {
    const [linked] = movedRows([entry()]);
    expect(moveBackQuestion(linked!)).toEqual({
      title: 'Move a.gguf back?',
      message:
        'Its data goes from /mnt/ext/a.gguf back to /data/in/a.gguf, in place of the links left there. ' +
        'Nothing is moved if either place has changed since.',
      details: [],
    });
    const [plain] = movedRows([entry({ paths: [{ from: '/x/a', to: '/y/a', linkLeft: false }] })]);
    expect(moveBackQuestion(plain!).message).toBe(
      'Its data goes from /y/a back to /x/a. Nothing is moved if either place has changed since.',
    );
  });
});

describe('store: the move log', () => {
  it('loads at start-up and again after a move', async () => {
    let log: MoveLogEntry[] = [];
    const row = model({ id: 'a' });
    const { fake, store, actions } = setup({
      get_move_log: () => log,
      scan_all: () => scanResult([row]),
      pick_move_destination_folder: () => '/mnt/ext',
      move_to_external: () => {
        log = [entry()];
        return { success: true, movedTo: ['/mnt/ext/a.gguf'], symlinksCreated: [], freedBytes: 1, error: null };
      },
    });
    await actions.init();
    expect(store.getState().movedEntries).toEqual([]);
    await actions.scan();
    const moving = actions.moveOne({ ...row, isDuplicate: false, inTrash: false });
    await waitFor(() => expect(store.getState().confirm).not.toBeNull());
    clockMs += 1000;
    actions.answerConfirm(true);
    await moving;
    expect(fake.callsOf('get_move_log')).toHaveLength(2);
    expect(store.getState().movedEntries).toEqual([entry()]);
  });

  it('keeps the entries it has when the log cannot be read', async () => {
    let fail = false;
    const { store, actions } = setup({
      get_move_log: () => {
        if (fail) throw 'Cannot read';
        return [entry()];
      },
    });
    await actions.refreshMoved();
    fail = true;
    await actions.refreshMoved();
    expect(store.getState().movedEntries).toEqual([entry()]);
  });

  it('says when the log is unreadable, refuses nothing itself, and keeps it aside at the toast', async () => {
    const error = 'The move log could not be read: it is cut short or is not JSON; nothing was changed';
    let unreadable = true;
    const row = model({ id: 'a' });
    const { fake, store, actions } = setup({
      get_move_log: () => {
        if (unreadable) throw { code: ErrorCode.corrupt, message: error };
        return [];
      },
      scan_all: () => scanResult([row]),
      pick_move_destination_folder: () => '/mnt/ext',
      move_to_external: () => {
        throw { code: ErrorCode.corrupt, message: error };
      },
      set_aside_move_log: () => {
        unreadable = false;
        return { keptAs: '/home/alice/.corvane/move_log.json.corrupt-1700000000' };
      },
    });
    await actions.refreshMoved();
    expect(store.getState().toast).toMatchObject({ message: error, type: 'error' });
    await actions.scan();
    const moving = actions.moveOne({ ...row, isDuplicate: false, inTrash: false });
    await waitFor(() => expect(store.getState().confirm).not.toBeNull());
    clockMs += 1000;
    actions.answerConfirm(true);
    await moving;
    const toast = store.getState().toast!;
    expect(toast).toMatchObject({ message: error, type: 'error' });
    expect(toast.action!.label).toBe('Keep it aside and start a new log');
    toast.action!.run();
    await waitFor(() => expect(fake.callsOf('set_aside_move_log')).toHaveLength(1));
    await waitFor(() =>
      expect(store.getState().toast!.message).toBe(
        'The old move log was kept as /home/alice/.corvane/move_log.json.corrupt-1700000000; a new one starts now',
      ),
    );
    // Any other failure is only shown.
    const { store: other, actions: otherActions } = setup({
      get_move_log: () => {
        throw { code: ErrorCode.busy, message: 'busy' };
      },
    });
    await otherActions.refreshMoved();
    expect(other.getState().toast).toBeNull();
  });

  it('moves back after asking, says so, reloads the log and scans again', async () => {
    let log = [entry()];
    const { fake, store, actions } = setup({
      get_move_log: () => log,
      scan_all: () => scanResult([]),
      move_back: () => {
        log = [];
        return { success: true, error: null, restoredPaths: ['/data/in/a.gguf'] };
      },
    });
    await actions.init();
    await actions.scan();
    actions.setTab('moved');
    const pending = actions.moveBack('loose-a-1');
    expect(store.getState().confirm).toMatchObject({ title: 'Move a.gguf back?', confirmLabel: 'Move back' });
    clockMs += 1000;
    actions.answerConfirm(true);
    await pending;
    expect(fake.callsOf('move_back')[0]!.args).toEqual({ entryId: 'loose-a-1' });
    expect(store.getState().toast).toMatchObject({ message: 'Moved a.gguf back to /data/in/a.gguf', type: 'success' });
    expect(store.getState().movedEntries).toEqual([]);
    // The tab is gone with the last entry, so the view goes back to all models.
    expect(store.getState().activeTab).toBe('all');
    expect(fake.callsOf('scan_all')).toHaveLength(2);
  });

  it.each([
    [
      'a refusal',
      () => ({
        success: false,
        error: 'Cannot move back /data/in/a.gguf: it is no longer the link Corvane left',
        restoredPaths: [],
      }),
      'Cannot move back /data/in/a.gguf: it is no longer the link Corvane left',
    ],
    [
      'a failing call',
      () => {
        throw 'Move log entry not found';
      },
      'Move log entry not found',
    ],
  ])('shows %s as an error and does not scan', async (_label, answer, text) => {
    const { fake, store, actions } = setup({
      get_move_log: () => [entry()],
      scan_all: () => scanResult([]),
      move_back: answer,
    });
    await actions.init();
    await actions.scan();
    const pending = actions.moveBack('loose-a-1');
    clockMs += 1000;
    actions.answerConfirm(true);
    await pending;
    expect(store.getState().toast).toMatchObject({ message: text, type: 'error' });
    expect(store.getState().movedEntries).toEqual([entry()]);
    expect(fake.callsOf('scan_all')).toHaveLength(1);
  });

  it('does nothing when the answer is no, or for an entry it does not know', async () => {
    const { fake, actions } = setup({ get_move_log: () => [entry()] });
    await actions.init();
    const pending = actions.moveBack('loose-a-1');
    actions.answerConfirm(false);
    await pending;
    await actions.moveBack('unknown');
    expect(fake.callsOf('move_back')).toHaveLength(0);
  });
});

describe('the Moved tab', () => {
  it('shows only with entries, with their count, after the Trash tab, and lists them', async () => {
    let log: MoveLogEntry[] = [];
    const fake = fakeBridge({ get_move_log: () => log });
    setBridge(fake.bridge);
    const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs });
    const view = render(<Root store={store} />);
    const $ = (sel: string) => view.container.querySelector<HTMLElement>(sel);
    await act(() => store.actions.init());
    expect($('[data-tab="moved"]')).toBeNull();

    log = [entry(), entry({ id: 'b-1', modelName: 'b.gguf', movedAt: 1_700_000_100 })];
    await act(() => store.actions.refreshMoved());
    const tabs = [...view.container.querySelectorAll<HTMLElement>('[role="tab"]')].map((t) => t.dataset.tab);
    expect(tabs.slice(-2)).toEqual(['trash', 'moved']);
    expect($('[data-tab="moved"] .tab__count')!.textContent).toBe('2');

    fireEvent.click($('[data-tab="moved"]')!);
    await waitFor(() => expect($('.moved-item')).not.toBeNull());
    const names = [...view.container.querySelectorAll('.moved-item .cell-name__text')].map((n) => n.textContent);
    expect(names).toEqual(['b.gguf', 'a.gguf']);
    expect($('.model-table')).toBeNull();

    fireEvent.click($('[data-entry="loose-a-1"] .action-btn--restore')!);
    await waitFor(() => expect($('.dialog__title')?.textContent).toBe('Move a.gguf back?'));
    fireEvent.click($('.dialog__cancel')!);
    await waitFor(() => expect($('.dialog')).toBeNull());
    expect(fake.callsOf('move_back')).toHaveLength(0);
  });
});
