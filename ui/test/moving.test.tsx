// @vitest-environment happy-dom
// Moves to another drive under a hand: the question before, the bytes, rate
// and time left while the copy runs, Cancel, and what a stopped move says.
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { type Bridge, CANCELLED_CODE, type ProgressListener, setBridge } from '../src/ipc';
import { createRateMeter, formatTimeLeft, moveProgressText, moveQuestion } from '../src/lib/moving';
import type { ModelEntry, MoveResult } from '../src/lib/types';
import { Root } from '../src/Root';
import { MOVE_STOPPED } from '../src/state/slices/move';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult } from './helpers';

const GB = 1_000_000_000;
const MB = 1_000_000;

afterEach(() => {
  cleanup();
  setBridge(null);
});

describe('the question before a move', () => {
  const llama = { name: 'llama3:8b', sizeBytes: 4.7 * GB };
  it.each([
    [
      'one model, links left',
      [llama],
      true,
      'Move llama3:8b (4.70 GB) to /media/archive?',
      'A link is left at each old place so every tool still finds its files.',
    ],
    [
      'many models, links left',
      [llama, { name: 'b', sizeBytes: 30 * GB }, { name: 'c', sizeBytes: 7.4 * GB }],
      true,
      'Move 3 models (42.10 GB) to /media/archive?',
      'A link is left at each old place so every tool still finds its files.',
    ],
    [
      'one model, no links',
      [llama],
      false,
      'Move llama3:8b (4.70 GB) to /media/archive?',
      'It leaves its old place; a tool that looks for it there will not find it.',
    ],
    [
      'many models, no links',
      [llama, llama],
      false,
      'Move 2 models (9.40 GB) to /media/archive?',
      'They leave their old places; a tool that looks for them there will not find them.',
    ],
  ])('%s', (_case, models, links, title, message) => {
    expect(moveQuestion(models, '/media/archive', links)).toEqual({ title, message, details: [] });
  });

  it('counts what the models take on disk, as the footer does, and names a home folder from ~', () => {
    const sparse = { name: 'sparse', sizeBytes: 8 * GB, diskBytes: 2 * GB };
    expect(moveQuestion([sparse], '/home/alice/Backup', true).title).toBe('Move sparse (2.00 GB) to ~/Backup?');
  });
});

describe('the progress line of a move', () => {
  it.each([
    [0, 'Moving llama3:8b…', 0, 0, null],
    [1, 'Moving llama3:8b… 1.20 GB of 4.70 GB', 1.2 * GB, 4.7 * GB, null],
    [2, 'Moving llama3:8b… 1.20 GB of 4.70 GB · 85.0 MB/s · about 41 s left', 1.2 * GB, 4.7 * GB, 85 * MB],
    [3, 'Moving 3 models… 4.70 GB of 4.70 GB · 85.0 MB/s', 4.7 * GB, 4.7 * GB, 85 * MB],
  ])('case %i: %s', (_i, text, done, total, rate) => {
    const label = text.startsWith('Moving 3') ? 'Moving 3 models' : 'Moving llama3:8b';
    expect(moveProgressText(label, done, total, rate)).toBe(text);
  });

  it.each([
    [0.2, '1 s'],
    [40, '40 s'],
    [59.4, '59 s'],
    [190, '3 min'],
    [3600, '1 h'],
    [3900, '1 h 5 min'],
  ])('rounds %f seconds left to %s', (seconds, text) => {
    expect(formatTimeLeft(seconds)).toBe(text);
  });

  it('measures the rate over the last seconds, and starts again on a new stretch', () => {
    const meter = createRateMeter();
    expect(meter.sample(0, 0)).toBeNull();
    // Under a second is no measure yet.
    expect(meter.sample(50 * MB, 500)).toBeNull();
    expect(meter.sample(100 * MB, 1000)).toBe(100 * MB);
    expect(meter.sample(300 * MB, 3000)).toBe(100 * MB);
    // A slow start fades out: measured from the newest report at least ten seconds old.
    expect(meter.sample(2300 * MB, 13_000)).toBe(200 * MB);
    expect(meter.sample(2400 * MB, 14_000)).toBeCloseTo((2100 * MB) / 11, 0);
    // Fewer bytes than before: the next stretch of the move.
    expect(meter.sample(0, 15_000)).toBeNull();
    expect(meter.sample(40 * MB, 17_000)).toBe(20 * MB);
  });
});

/** One move call the test answers by hand, with its progress listener and cancel. */
interface MoveCall {
  command: string;
  args: Record<string, unknown>;
  report: ProgressListener;
  cancel: ReturnType<typeof vi.fn>;
  answer: (value: unknown) => void;
  fail: (reason: unknown) => void;
}

const MOVE_COMMANDS = new Set(['move_to_external', 'move_models_to_external', 'move_models_apart']);

function setup(models: ModelEntry[], handlers: Record<string, Handler> = {}) {
  let clockMs = 1_000_000;
  const fake = fakeBridge({
    scan_all: () => scanResult(models),
    pick_move_destination_folder: () => '/media/archive',
    ...handlers,
  });
  const moves: MoveCall[] = [];
  const bridge: Bridge = (command, args, onProgress) => {
    if (!MOVE_COMMANDS.has(command)) return fake.bridge(command, args, onProgress);
    let answer!: (value: unknown) => void;
    let fail!: (reason: unknown) => void;
    const promise = new Promise<unknown>((resolve, reject) => {
      answer = resolve;
      fail = reject;
    });
    const cancel = vi.fn();
    expect(typeof onProgress).toBe('function');
    moves.push({ command, args, report: onProgress!, cancel, answer, fail });
    return Object.assign(promise, { cancel });
  };
  setBridge(bridge);
  const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs });
  const view = render(<Root store={store} />);
  const $ = (sel: string) => view.container.querySelector<HTMLElement>(sel);
  const tick = (ms: number) => {
    clockMs += ms;
  };
  return { fake, store, actions: store.actions, moves, $, tick };
}

const moved = (over: Partial<MoveResult> = {}): MoveResult => ({
  success: true,
  movedTo: ['/media/archive/x'],
  symlinksCreated: ['/home/alice/x'],
  freedBytes: 1,
  error: null,
  errorCode: null,
  ...over,
});

describe('a move under way', () => {
  const llama = model({
    id: 'ollama-llama3',
    name: 'llama3:8b',
    sizeBytes: 4.7 * GB,
    primaryPath: '/home/alice/.ollama/models/blobs/sha256-a',
    allPaths: ['/home/alice/.ollama/models/blobs/sha256-a', '/home/alice/.ollama/models/manifests/llama3/8b'],
  });
  const other = model({ id: 'b', name: 'other.gguf', sizeBytes: 2 * GB });

  async function started(models: ModelEntry[], select: string[] | null, handlers: Record<string, Handler> = {}) {
    const ctx = setup(models, handlers);
    await act(() => ctx.actions.scan());
    let pending: Promise<void>;
    if (select) {
      ctx.actions.toggleAll(select);
      pending = ctx.actions.moveSelected();
    } else {
      pending = ctx.actions.moveOne(ctx.store.derived().rows[0]!);
    }
    await waitFor(() => expect(ctx.store.getState().confirm).not.toBeNull());
    const question = ctx.store.getState().confirm!;
    ctx.tick(1000);
    act(() => ctx.actions.answerConfirm(true));
    await waitFor(() => expect(ctx.moves).toHaveLength(1));
    return { ...ctx, pending, question, call: ctx.moves[0]! };
  }

  it('asks first, naming the destination and what the footer shows for the selection', async () => {
    const ctx = setup([llama, other]);
    await act(() => ctx.actions.scan());
    act(() => ctx.actions.toggleAll(['ollama-llama3', 'b']));
    const footer = ctx.$('.footer__info')!.textContent!;
    const pending = ctx.actions.moveSelected();
    await waitFor(() => expect(ctx.store.getState().confirm).not.toBeNull());
    expect(footer).toBe('2 models selected · 6.70 GB');
    expect(ctx.store.getState().confirm).toMatchObject({
      title: 'Move 2 models (6.70 GB) to /media/archive?',
      message: 'A link is left at each old place so every tool still finds its files.',
      confirmLabel: 'Move',
      danger: false,
    });
    // No is no move at all.
    act(() => ctx.actions.answerConfirm(false));
    await pending;
    expect(ctx.moves).toHaveLength(0);
    expect(ctx.store.getState().progress).toBeNull();
  });

  it('follows the bytes with their rate and the time left, named after the model being moved', async () => {
    const ctx = await started([llama, other], ['ollama-llama3', 'b']);
    expect(ctx.call.command).toBe('move_models_to_external');
    const text = () => ctx.$('.footer__progress-text')!.textContent;
    // Finding the models first: no figures yet, the bar does not pretend to know.
    act(() => ctx.call.report(12, 0, 'ollama'));
    expect(text()).toBe('Moving 2 models…');
    expect(ctx.$('.footer .progress-bar--unknown')).not.toBeNull();
    act(() => ctx.call.report(0, 6.7 * GB, '/home/alice/.ollama/models/blobs/sha256-a'));
    expect(text()).toBe('Moving llama3:8b… 0 B of 6.70 GB');
    ctx.tick(2000);
    act(() => ctx.call.report(170 * MB, 6.7 * GB));
    expect(text()).toBe('Moving llama3:8b… 170.0 MB of 6.70 GB · 85.0 MB/s · about 1 min left');
    ctx.tick(10_000);
    act(() => ctx.call.report(5.7 * GB, 6.7 * GB, '/home/alice/models/b.gguf'));
    // The rate of the last ten seconds: (5.7 GB - 170 MB) / 10 s.
    expect(text()).toBe('Moving other.gguf… 5.70 GB of 6.70 GB · 553.0 MB/s · about 2 s left');
    expect(ctx.store.getState().working).toBe(true);
    act(() => ctx.call.answer(moved()));
    await ctx.pending;
    expect(ctx.store.getState().progress).toBeNull();
    expect(ctx.store.getState().working).toBe(false);
    expect(ctx.store.getState().toast?.message).toBe('Moved 2 models to drive · symlinks left in place');
  });

  it('moves one row with the same progress line', async () => {
    const ctx = await started([llama], null);
    expect(ctx.question.title).toBe('Move llama3:8b (4.70 GB) to /media/archive?');
    expect(ctx.call.command).toBe('move_to_external');
    act(() => ctx.call.report(0, 4.7 * GB));
    ctx.tick(4000);
    act(() => ctx.call.report(340 * MB, 4.7 * GB));
    expect(ctx.$('.footer__progress-text')!.textContent).toBe(
      'Moving llama3:8b… 340.0 MB of 4.70 GB · 85.0 MB/s · about 51 s left',
    );
    act(() => ctx.call.answer(moved()));
    await ctx.pending;
    expect(ctx.store.getState().toast?.message).toBe('Moved to /media/archive · symlink left in place');
  });

  it('Cancel asks the command itself to stop', async () => {
    const ctx = await started([llama], null);
    act(() => ctx.call.report(0, 4.7 * GB));
    fireEvent.click(ctx.$('.footer__cancel-btn')!);
    expect(ctx.call.cancel).toHaveBeenCalledTimes(1);
    expect(ctx.$('.footer__progress-text')!.textContent).toBe('Stopping the move…');
    expect((ctx.$('.footer__cancel-btn') as HTMLButtonElement).disabled).toBe(true);
    // A second click while it stops asks nothing more.
    ctx.actions.cancelBulk();
    expect(ctx.call.cancel).toHaveBeenCalledTimes(1);
    act(() =>
      ctx.call.answer(
        moved({ success: false, movedTo: [], symlinksCreated: [], cancelled: true, error: 'Cancelled.' }),
      ),
    );
    await ctx.pending;
  });

  it.each<[string, (call: MoveCall) => void, string]>([
    [
      'a move stopped before anything moved',
      (call) =>
        call.answer(moved({ success: false, movedTo: [], symlinksCreated: [], error: 'Cancelled.', cancelled: true })),
      MOVE_STOPPED,
    ],
    [
      'a move stopped before it began (the command fails with "Cancelled.")',
      (call) => call.fail({ code: CANCELLED_CODE, message: 'Cancelled.' }),
      MOVE_STOPPED,
    ],
    [
      'a move stopped after one model had moved',
      (call) => call.answer(moved({ success: false, error: 'Cancelled.', cancelled: true })),
      'Move stopped; nothing was lost. What had moved is in /media/archive; the rest stays where it was',
    ],
  ])('%s says nothing was lost and scans again in the background', async (_case, end, message) => {
    const ctx = await started([llama, other], ['ollama-llama3', 'b']);
    const scans = ctx.fake.callsOf('scan_all').length;
    fireEvent.click(ctx.$('.footer__cancel-btn')!);
    act(() => end(ctx.call));
    await ctx.pending;
    expect(ctx.store.getState().toast).toMatchObject({ message, type: 'info' });
    expect(ctx.fake.callsOf('scan_all')).toHaveLength(scans + 1);
    // The rows stay until the scan says otherwise; the selection is the user's.
    expect(ctx.store.getState().scanResult?.models.map((m) => m.id)).toEqual(['ollama-llama3', 'b']);
    expect(ctx.store.getState().working).toBe(false);
    expect(ctx.store.getState().progress).toBeNull();
  });

  it('another failure is still an error', async () => {
    const ctx = await started([llama], null);
    act(() => ctx.call.fail({ code: 28, message: 'No space left on device' }));
    await ctx.pending;
    expect(ctx.store.getState().toast).toMatchObject({ message: 'No space left on device', type: 'error' });
  });
});
