import { describe, expect, it } from 'vitest';
import { diskDiffers, freedOnDisk, recoverableBytes, sizeNote, totalDiskBytes } from '../src/lib/figures';
import { buildReport } from '../src/lib/report';
import { markDuplicates, summarize } from '../src/lib/rows';
import { EMPTY_SUMMARY } from '../src/lib/sources';
import { model } from './helpers';

const NOW = new Date(2024, 2, 5, 12, 0, 0);

describe('sizeNote', () => {
  const shared = 'Shares 1 file with a.gguf by hard link — shared data is kept';
  it.each([
    ['no on-disk figure', { sizeBytes: 5_000_000, reclaimableBytes: 5_000_000 }, null],
    ['on disk within a tenth', { sizeBytes: 5_000_000, reclaimableBytes: 5_000_000, diskBytes: 5_400_000 }, null],
    [
      'a sparse file',
      { sizeBytes: 2_000_000_000, reclaimableBytes: 2_000_000_000, diskBytes: 8192 },
      { text: '8.2 KB on disk', title: 'Takes 8.2 KB on disk; its files hold 2.00 GB' },
    ],
    [
      'a cache of small files',
      { sizeBytes: 300_000, reclaimableBytes: 300_000, diskBytes: 1_228_800 },
      { text: '1.2 MB on disk', title: 'Takes 1.2 MB on disk; its files hold 300.0 KB' },
    ],
    [
      'a record sharing its data',
      { sizeBytes: 3_000_000, reclaimableBytes: 1300, diskBytes: 1400, description: shared },
      { text: 'frees 1.3 KB alone', title: shared },
    ],
    [
      'a record sharing all of it',
      { sizeBytes: 3_000_000, reclaimableBytes: 0, diskBytes: 0, description: shared },
      { text: 'frees 0 B alone', title: shared },
    ],
    [
      'both notes',
      { sizeBytes: 3_000_000, reclaimableBytes: 1_000_000, diskBytes: 4096, description: null },
      {
        text: 'frees 1.0 MB alone · 4.1 KB on disk',
        title: 'Deleting it alone frees 1.0 MB\nTakes 4.1 KB on disk; its files hold 1.0 MB',
      },
    ],
  ])('%s', (_what, over, expected) => {
    expect(sizeNote(model(over))).toEqual(expected);
  });
});

describe('on-disk totals', () => {
  it('tells a differing on-disk figure by more than a tenth only', () => {
    expect(diskDiffers(100, undefined)).toBe(false);
    expect(diskDiffers(100, 110)).toBe(false);
    expect(diskDiffers(100, 111)).toBe(true);
    expect(diskDiffers(100, 89)).toBe(true);
    expect(diskDiffers(0, 0)).toBe(false);
    expect(diskDiffers(0, 4096)).toBe(true);
  });

  it('frees the on-disk figure when there is one', () => {
    expect(freedOnDisk({ reclaimableBytes: 10, diskBytes: 4096 })).toBe(4096);
    expect(freedOnDisk({ reclaimableBytes: 10 })).toBe(10);
  });

  it('recovers the on-disk total when the core reports one', () => {
    expect(recoverableBytes({ ...EMPTY_SUMMARY, totalBytes: 5 })).toBe(5);
    expect(recoverableBytes({ ...EMPTY_SUMMARY, totalBytes: 5, totalDiskBytes: 8192 })).toBe(8192);
  });

  it('sums on-disk figures only when every record has one', () => {
    const a = model({ diskBytes: 4096 });
    const b = model({ diskBytes: 8192 });
    expect(totalDiskBytes([a, b])).toBe(12_288);
    expect(totalDiskBytes([a, model()])).toBeUndefined();
    expect(summarize([a, b]).totalDiskBytes).toBe(12_288);
    expect(summarize([a, model()]).totalDiskBytes).toBeUndefined();
    expect(summarize([]).totalDiskBytes).toBeUndefined();
  });
});

describe('the report with on-disk figures', () => {
  it('adds an on-disk column when a figure differs from its size', () => {
    const rows = markDuplicates([
      model({ name: 'sparse', sizeBytes: 2_000_000_000, diskBytes: 8192, primaryPath: '/m/sparse.gguf' }),
      model({ name: 'plain', sizeBytes: 1_000_000, diskBytes: 1_003_520, primaryPath: '/m/plain.gguf' }),
      model({ name: 'unknown', sizeBytes: 500_000, primaryPath: '/m/unknown.gguf' }),
    ]);
    const text = buildReport({ rows, summary: summarize(rows), now: NOW, site: 's' });
    expect(text).toContain(
      [
        '| Name | Source | Size | On disk | Modified | Last used | Path |',
        '|------|--------|------|---------|----------|-----------|------|',
        '| sparse | LM Studio | 2.00 GB | 8.2 KB | — | unknown | `/m/sparse.gguf` |',
        '| plain | LM Studio | 1.0 MB | 1.0 MB | — | unknown | `/m/plain.gguf` |',
        '| unknown | LM Studio | 500.0 KB | — | — | unknown | `/m/unknown.gguf` |',
      ].join('\n'),
    );
  });

  it('keeps the table as it was when every figure is close to its size', () => {
    const rows = markDuplicates([model({ name: 'plain', sizeBytes: 1_000_000, diskBytes: 1_003_520 })]);
    const text = buildReport({ rows, summary: summarize(rows), now: NOW, site: 's' });
    expect(text).toContain('| Name | Source | Size | Modified | Last used | Path |');
    expect(text).not.toContain('On disk');
  });
});
