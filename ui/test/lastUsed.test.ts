import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/ipc';
import { nameTooltip, subTooltip } from '../src/components/ModelRow';
import { bulkTrashNeedsConfirm } from '../src/lib/gates';
import {
  brokenLinksWarning,
  lastUsedText,
  lastUsedTitle,
  MONTH_S,
  NOATIME_TEXT,
  UNKNOWN_USE_TEXT,
  unusedBytes,
  unusedFooterText,
  unusedLabel,
  usedByText,
} from '../src/lib/lastUsed';
import { markDuplicates, nextSort, sortRows } from '../src/lib/rows';
import { SortIndex } from '../src/lib/sortIndex';
import type { ModelEntry, UsedBy } from '../src/lib/types';
import { createStore } from '../src/state/store';
import { fakeBridge, LINUX_UA, model, scanResult } from './helpers';

const NOW = new Date(2024, 2, 5, 12, 0, 0);
const NOW_MS = NOW.getTime();
const NOW_S = NOW_MS / 1000;
const DAY = 86_400;

const used = (lastUsed: number | null | undefined, lastModified = NOW_S - 1000 * DAY) => ({ lastUsed, lastModified });

describe('the "Last used" text', () => {
  it.each([
    ['read an hour ago', used(NOW_S - 3600), 'today'],
    ['read a day and a half ago', used(NOW_S - 1.5 * DAY), 'yesterday'],
    ['read 3 days ago', used(NOW_S - 3 * DAY), '3 days ago'],
    ['read 29 days ago', used(NOW_S - 29 * DAY), '29 days ago'],
    ['read 31 days ago', used(NOW_S - 31 * DAY), '1 month ago'],
    ['read 92 days ago', used(NOW_S - 92 * DAY), '3 months ago'],
    ['read 400 days ago', used(NOW_S - 400 * DAY), '1 year ago'],
    ['read 3 years ago', used(NOW_S - 3 * 366 * DAY, 0), '3 years ago'],
    ['read in the future (another clock)', used(NOW_S + DAY), 'today'],
    ['read when written', used(NOW_S - 10 * DAY, NOW_S - 10 * DAY), 'never read'],
    ['read before it was written', used(NOW_S - 20 * DAY, NOW_S - 10 * DAY), 'never read'],
    ['read a second after it was written', used(NOW_S - 10 * DAY + 1, NOW_S - 10 * DAY), '9 days ago'],
    ['not known', used(null), 'unknown'],
    ['not told (an older core)', used(undefined), 'unknown'],
  ])('%s: %j', (_what, row, text) => {
    expect(lastUsedText(row, NOW_MS)).toBe(text);
  });

  it.each([
    ['a noatime volume', { description: `Ollama blob. ${NOATIME_TEXT}` }, NOATIME_TEXT],
    ['anything else', { description: 'Ollama blob' }, UNKNOWN_USE_TEXT],
    ['no description', { description: null }, UNKNOWN_USE_TEXT],
  ])('says why it is unknown on %s', (_what, extra, title) => {
    expect(lastUsedTitle({ ...used(null), ...extra })).toBe(title);
  });

  it('gives the date it stands for, or the date since which it was not read', () => {
    const day = new Date(2024, 0, 10, 12).getTime() / 1000;
    expect(lastUsedTitle({ ...used(day), description: null })).toBe('Last read on 2024-01-10');
    expect(lastUsedTitle({ ...used(day - DAY, day), description: null })).toBe(
      'Not read since it was last changed on 2024-01-10',
    );
  });
});

describe('sorting by "Last used"', () => {
  const rows = [
    model({ id: 'unknown-1', lastUsed: null }),
    model({ id: 'new', lastUsed: NOW_S - DAY }),
    model({ id: 'old', lastUsed: NOW_S - 100 * DAY }),
    model({ id: 'unknown-2' }),
    model({ id: 'mid', lastUsed: NOW_S - 10 * DAY }),
    model({ id: 'mid-twin', lastUsed: NOW_S - 10 * DAY }),
  ];
  const ascending = ['old', 'mid', 'mid-twin', 'new', 'unknown-1', 'unknown-2'];
  const descending = ['new', 'mid', 'mid-twin', 'old', 'unknown-1', 'unknown-2'];
  const ids = (list: ModelEntry[]) => list.map((r) => r.id);

  it.each([
    ['asc', ascending],
    ['desc', descending],
  ] as const)('puts the unknown ones last, %s', (dir, order) => {
    expect(ids(sortRows(rows, 'lastUsed', dir))).toEqual(order);
    // The kept order gives the same, for all rows and for some of them.
    const index = new SortIndex();
    const display = markDuplicates(rows);
    expect(ids(index.sort(display, 'lastUsed', dir, 1))).toEqual(order);
    const some = display.filter((r) => r.id !== 'mid');
    expect(ids(index.sort(some, 'lastUsed', dir, 1, display))).toEqual(order.filter((id) => id !== 'mid'));
    const mask = Uint8Array.from(display, (r) => (r.id === 'new' ? 0 : 1));
    expect(
      ids(
        index.sort(
          display.filter((r) => r.id !== 'new'),
          'lastUsed',
          dir,
          1,
          display,
          mask,
        ),
      ),
    ).toEqual(order.filter((id) => id !== 'new'));
  });

  it('keeps the other fields as they were, and starts with the oldest read', () => {
    expect(ids(sortRows(rows, 'sizeBytes', 'desc'))).toEqual(ids(rows));
    expect(nextSort('sizeBytes', 'desc', 'lastUsed')).toEqual({ field: 'lastUsed', dir: 'asc' });
  });
});

describe('the "Not used for" figures', () => {
  const rows = [
    model({ id: 'a', sizeBytes: 1_000_000, lastUsed: NOW_S - 100 * DAY }),
    model({ id: 'b', sizeBytes: 2_000_000, diskBytes: 500_000, lastUsed: NOW_S - 200 * DAY }),
    model({ id: 'c', sizeBytes: 4_000_000, lastUsed: NOW_S - 10 * DAY }),
    model({ id: 'd', sizeBytes: 8_000_000, lastUsed: null }),
  ];

  it.each([
    [1, 1_500_000],
    [3, 1_500_000],
    [6, 500_000],
    [12, 0],
  ])('sums, over %i months, what the footer sums for the known unused rows', (months, bytes) => {
    expect(unusedBytes(rows, months, NOW_MS)).toBe(bytes);
  });

  it('counts a row exactly as old as the span, as the text does', () => {
    const edge = model({ sizeBytes: 7, lastUsed: NOW_S - 3 * MONTH_S });
    expect(lastUsedText(edge, NOW_MS)).toBe('3 months ago');
    expect(unusedBytes([edge], 3, NOW_MS)).toBe(7);
  });

  it.each([
    [1, 'Not used for 1 month', '1.5 MB not used for 1 month'],
    [3, 'Not used for 3 months', '1.5 MB not used for 3 months'],
  ])('says %i months in words', (months, label, footer) => {
    expect(unusedLabel(months)).toBe(label);
    expect(unusedFooterText(1_500_000, months)).toBe(footer);
  });
});

describe('what uses a model', () => {
  const user = (kind: string, path: string, name: string, breaks?: boolean): UsedBy =>
    breaks === undefined ? { kind, path, name } : { kind, path, name, breaks };
  const workflow = user(
    'ComfyUI workflow',
    '/home/alice/ComfyUI/user/default/workflows/portrait.json',
    'portrait.json',
  );
  const link = user('link', '/home/alice/models/x.gguf', 'x.gguf');
  const hard = user('link', '/home/alice/copy.gguf', 'copy.gguf', false);

  it.each([
    ['nothing', [], ''],
    ['a workflow and a link', [workflow, link], 'Used by: ComfyUI workflow portrait.json, link ~/models/x.gguf'],
    [
      'many',
      [workflow, link, user('Ollama tag', '/o/m', 'llama3:latest'), link, link],
      'Used by: ComfyUI workflow portrait.json, link ~/models/x.gguf, Ollama tag llama3:latest and 2 more',
    ],
  ])('lists %s briefly', (_what, users, text) => {
    expect(usedByText(users)).toBe(text);
  });

  it('shows the users in the name and path tooltips', () => {
    const [row] = markDuplicates([
      model({
        name: 'x',
        primaryPath: '/home/alice/x',
        description: 'Used by the ComfyUI workflow portrait.json',
        usedBy: [workflow],
      }),
    ]);
    expect(nameTooltip(row!)).toBe('x\n/home/alice/x\nUsed by: ComfyUI workflow portrait.json');
    expect(subTooltip(row!)).toBe('/home/alice/x\nUsed by: ComfyUI workflow portrait.json');
    const [plain] = markDuplicates([model({ name: 'y', primaryPath: '/home/alice/y' })]);
    expect(nameTooltip(plain!)).toBe('y\n/home/alice/y');
  });

  it.each([
    ['two symbolic links', [link, link, workflow], '2 links point into m; they will break'],
    ['one', [link], '1 link points into m; it will break'],
    ['a hard link only', [hard], null],
    ['no link', [workflow], null],
  ])('warns of %s that break', (_what, users, text) => {
    expect(brokenLinksWarning({ name: 'm', usedBy: users })).toBe(text);
    expect(bulkTrashNeedsConfirm([{ deleteRisk: 'Safe', usedBy: users }])).toBe(text !== null);
  });
});

// The clock of the double-click guards; tests move it on by hand.
let clockMs = 1_000_000;

afterEach(() => setBridge(null));

async function scanned(models: ModelEntry[]) {
  const fake = fakeBridge({
    scan_all: () => scanResult(models),
    move_models_to_trash: () => ({ success: true, deletedPaths: [], error: null, entryIds: [] }),
    set_unused_months: (args) => ({ unusedMonths: args.months }),
  });
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA, now: () => NOW, clock: () => clockMs });
  await store.actions.scan();
  return { fake, store, actions: store.actions };
}

describe('the "Not used for" filter', () => {
  const rows = () => [
    model({ id: 'o-old', name: 'qwen old', source: 'Ollama', sizeBytes: 1_000_000, lastUsed: NOW_S - 100 * DAY }),
    model({ id: 'o-new', name: 'qwen new', source: 'Ollama', sizeBytes: 2_000_000, lastUsed: NOW_S - DAY }),
    model({ id: 'l-old', name: 'mistral', source: 'LmStudio', sizeBytes: 4_000_000, lastUsed: NOW_S - 400 * DAY }),
    model({ id: 'l-unknown', name: 'qwen x', source: 'LmStudio', sizeBytes: 8_000_000, lastUsed: null }),
  ];
  const visible = (store: Awaited<ReturnType<typeof scanned>>['store']) =>
    store
      .derived()
      .visibleRows.map((r) => r.id)
      .sort();

  it('shows only the rows known unused for the chosen months, with their sum', async () => {
    const { store, actions } = await scanned(rows());
    expect(store.derived().unusedBytes).toBeNull();
    actions.toggleUnused();
    expect(visible(store)).toEqual(['l-old', 'o-old']);
    expect(store.derived().unusedBytes).toBe(5_000_000);
    actions.setUnusedMonths(12);
    expect(visible(store)).toEqual(['l-old']);
    expect(store.derived().unusedBytes).toBe(4_000_000);
    actions.setUnusedMonths(1);
    expect(visible(store)).toEqual(['l-old', 'o-old']);
    actions.toggleUnused();
    expect(visible(store)).toHaveLength(4);
    expect(store.derived().unusedBytes).toBeNull();
    // Off, the span stays as chosen.
    expect(store.getState().unusedMonths).toBe(1);
  });

  it('combines with the tab and the filter text', async () => {
    const { store, actions } = await scanned(rows());
    actions.toggleUnused();
    actions.setTab('ollama');
    expect(visible(store)).toEqual(['o-old']);
    actions.setTab('all');
    actions.setFilter('qwen');
    expect(visible(store)).toEqual(['o-old']);
    expect(store.derived().unusedBytes).toBe(1_000_000);
  });

  it('remembers the span chosen, and starts with it', async () => {
    const { fake, actions } = await scanned(rows());
    actions.setUnusedMonths(6);
    expect(fake.callsOf('set_unused_months').map((c) => c.args)).toEqual([{ months: 6 }]);

    const next = fakeBridge({
      get_preferences: () => ({ includeLoose: false, lastMoveDestination: null, unusedMonths: 12 }),
    });
    setBridge(next.bridge);
    const store = createStore({ userAgent: LINUX_UA, now: () => NOW });
    await store.actions.init();
    expect(store.getState().unusedMonths).toBe(12);
    // Still off until asked for.
    expect(store.getState().unusedBefore).toBeNull();
  });

  it('leaves other spans alone', async () => {
    const { store, actions } = await scanned(rows());
    actions.setUnusedMonths(5);
    expect(store.getState().unusedBefore).toBeNull();
    expect(store.getState().unusedMonths).toBe(3);
  });
});

describe('the trash question', () => {
  const link = (path: string): UsedBy => ({ kind: 'link', path, name: path.split('/').pop()! });

  it('names the links that break, and a Risky record with users always asks', async () => {
    const models = [
      model({ id: 'r', name: 'llama', deleteRisk: 'Risky', usedBy: [link('/a/1'), link('/a/2')] }),
      model({ id: 's', name: 'safe' }),
    ];
    const { fake, store, actions } = await scanned(models);
    actions.toggleAll(['r', 's']);
    const pending = actions.trashSelected();
    const confirm = store.getState().confirm!;
    expect(confirm.details).toContain('2 links point into llama; they will break');
    expect(confirm.danger).toBe(true);
    actions.answerConfirm(false);
    await pending;
    expect(fake.callsOf('move_models_to_trash')).toHaveLength(0);
  });

  it('asks before one row that links point into goes', async () => {
    const models = [model({ id: 'x', name: 'x.gguf', usedBy: [link('/b/x.gguf')] }), model({ id: 'y' })];
    const { fake, store, actions } = await scanned(models);
    const pending = actions.trashOne(store.derived().rows.find((r) => r.id === 'x')!);
    await vi.waitFor(() => expect(store.getState().confirm).not.toBeNull());
    expect(store.getState().confirm!.details).toEqual(['1 link points into x.gguf; it will break']);
    clockMs += 5000;
    actions.answerConfirm(true);
    await pending;
    expect(fake.callsOf('move_models_to_trash')).toHaveLength(1);
  });
});
