// The "Free up space…" dialog's figures and texts, apart from the page.
import { describe, expect, it } from 'vitest';
import {
  amountError,
  appliedText,
  budgetRequest,
  GB,
  parseGigabytes,
  planLines,
  planSummary,
  roughSize,
  tickedFrees,
  tickedIds,
} from '../src/lib/budget';
import { model } from './helpers';

const NOW_MS = Date.UTC(2025, 5, 1);
const DAY = 86_400;
const nowS = NOW_MS / 1000;

describe('the size typed', () => {
  it.each([
    ['250', 250 * GB],
    [' 1.5 ', 1.5 * GB],
    ['0,5', 0.5 * GB],
    ['.25', 0.25 * GB],
    ['12.', 12 * GB],
    ['0', null],
    ['0.0000000001', null],
    ['-5', null],
    ['', null],
    ['10G', null],
    ['1e3', null],
    ['abc', null],
  ])('%j is %s bytes', (text, bytes) => {
    expect(parseGigabytes(text)).toBe(bytes);
    expect(amountError(text)).toBe(bytes === null ? 'Give a size in GB above 0' : null);
  });
});

describe('the plan request', () => {
  it('sends a budget or an amount to free, never both, and the cold folder only for the cold target', () => {
    expect(budgetRequest({ mode: 'budget', bytes: 250 * GB, target: 'cold', coldDir: '/mnt/cold' }, true)).toEqual({
      budgetBytes: 250 * GB,
      freeBytes: 0,
      target: 'cold',
      coldDir: '/mnt/cold',
      includeLoose: true,
      olderThanDays: 0,
    });
    expect(budgetRequest({ mode: 'free', bytes: 50 * GB, target: 'trash', coldDir: '/mnt/cold' }, false)).toEqual({
      budgetBytes: 0,
      freeBytes: 50 * GB,
      target: 'trash',
      coldDir: '',
      includeLoose: false,
      olderThanDays: 0,
    });
  });
});

describe('the plan as the dialog shows it', () => {
  const a = model({ id: 'a', name: 'llama', lastModified: nowS - 400 * DAY });
  const b = model({ id: 'b', name: 'qwen', lastModified: nowS - 10 * DAY });
  const pinned = model({ id: 'p', name: 'kept one' });
  const plan = {
    items: [
      {
        modelId: 'a',
        name: 'llama',
        diskBytes: 150 * GB,
        lastUsed: nowS - 100 * DAY,
        reason: 'Last used 100 days ago',
      },
      // Never read since it was written: the table says so too.
      { modelId: 'b', name: 'qwen', diskBytes: 62 * GB, lastUsed: nowS - 20 * DAY, reason: 'Last used 20 days ago' },
      { modelId: 'c', name: 'gone', diskBytes: 1 * GB, lastUsed: null, reason: 'Last use unknown; counted as oldest' },
    ],
    freesBytes: 212 * GB,
    afterBytes: 180 * GB,
    skipped: [
      { modelId: 'p', reason: 'Pinned' },
      { modelId: 'zz', reason: 'Not marked Safe' },
    ],
  };
  const { lines, leftOut } = planLines(plan, [a, b, pinned], NOW_MS);

  it('writes each last use as the Last used column does, and names what it left out', () => {
    expect(lines.map((l) => [l.name, l.lastUsed])).toEqual([
      ['llama', '3 months ago'],
      ['qwen', 'never read'],
      ['gone', 'unknown'],
    ]);
    expect(lines[0]!.lastUsedTitle).toMatch(/^Last read on /);
    expect(leftOut).toEqual([
      { modelId: 'p', name: 'kept one', reason: 'Pinned' },
      { modelId: 'zz', name: 'zz', reason: 'Not marked Safe' },
    ]);
  });

  it('says what it frees against the budget, or against the amount asked', () => {
    const all = new Set(lines.map((l) => l.modelId));
    expect(planSummary(plan, { mode: 'budget', bytes: 250 * GB }, lines, all)).toBe(
      'frees 212 GB; the stores then take 180 GB of your 250 GB budget',
    );
    expect(planSummary(plan, { mode: 'free', bytes: 200 * GB }, lines, all)).toBe(
      'frees 212 GB of the 200 GB you asked for; the stores then take 180 GB',
    );
  });

  it('counts only the ticked lines, at most their sizes, and says so', () => {
    const some = new Set(['a']);
    expect(tickedIds(lines, some)).toEqual(['a']);
    expect(tickedFrees(plan, lines, some)).toEqual({ bytes: 150 * GB, exact: false });
    expect(planSummary(plan, { mode: 'budget', bytes: 250 * GB }, lines, some)).toBe(
      'frees up to 150 GB; the stores then take 242 GB of your 250 GB budget',
    );
    expect(tickedIds(lines, new Set())).toEqual([]);
  });

  it('says when nothing needs to go and when nothing can', () => {
    const none = { items: [], freesBytes: 0, afterBytes: 120 * GB, skipped: [] };
    expect(planSummary(none, { mode: 'budget', bytes: 250 * GB }, [], new Set())).toBe(
      'Nothing needs to go: the stores take 120 GB of your 250 GB budget',
    );
    expect(planSummary(none, { mode: 'free', bytes: 10 * GB }, [], new Set())).toBe(
      'Nothing can go: every model left on this disk is kept for a reason below',
    );
  });

  it('writes small sizes as the table does and large ones in whole GB', () => {
    expect(roughSize(212.4 * GB)).toBe('212 GB');
    expect(roughSize(1_234_000_000)).toBe('1.23 GB');
    expect(roughSize(0)).toBe('0 B');
  });
});

describe('the toast after a plan ran', () => {
  const names = new Map([
    ['a', 'llama'],
    ['b', 'qwen'],
    ['c', 'mistral'],
  ]);

  it.each([
    [
      'moved to the cold folder',
      { done: ['a', 'b'], skipped: [], freedBytes: 212 * GB },
      'cold' as const,
      false,
      'Corvane freed 212.00 GB: moved 2 models to /mnt/cold · links left in place',
    ],
    [
      'trashed, one skipped',
      { done: ['a'], skipped: [{ modelId: 'b', reason: 'Changed since the plan' }], freedBytes: 5 * GB },
      'trash' as const,
      false,
      'Moved 1 model (5.00 GB) to Trash. 1 skipped (qwen: Changed since the plan)',
    ],
    [
      'stopped after the first',
      {
        done: ['a'],
        skipped: [
          { modelId: 'b', reason: 'Cancelled.' },
          { modelId: 'c', reason: 'Cancelled.' },
        ],
        freedBytes: GB,
      },
      'cold' as const,
      true,
      'Stopped: Corvane freed 1.00 GB: moved 1 model to /mnt/cold · links left in place',
    ],
    [
      'nothing moved',
      {
        done: [],
        skipped: [
          { modelId: 'a', reason: 'Pinned' },
          { modelId: 'b', reason: 'x' },
          { modelId: 'c', reason: 'y' },
        ],
        freedBytes: 0,
      },
      'cold' as const,
      false,
      'Nothing was moved. 3 skipped (llama: Pinned; qwen: x and 1 more)',
    ],
  ])('%s', (_, applied, target, stopped, text) => {
    expect(appliedText(applied, target, '/mnt/cold', names, 'Trash', stopped)).toBe(text);
  });
});
