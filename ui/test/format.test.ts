import { describe, expect, it } from 'vitest';
import { formatAge, formatBytes, formatLongDate, freedOnVolumes, shortenHome } from '../src/lib/format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [999, '999 B'],
    [1000, '1.0 KB'],
    [1500, '1.5 KB'],
    [999_999, '1000.0 KB'],
    [1_000_000, '1.0 MB'],
    [1_500_000, '1.5 MB'],
    [999_999_999, '1000.0 MB'],
    [1_000_000_000, '1.00 GB'],
    [4_110_000_000, '4.11 GB'],
    [5e12, '5000.00 GB'],
  ])('%d bytes read %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('formatAge', () => {
  const now = Date.UTC(2024, 5, 15, 12, 0, 0); // 15 June 2024, noon UTC
  const daysAgo = (d: number) => Math.floor((now - d * 86_400_000) / 1000);

  it.each([
    ['zero', 0, '—'],
    ['missing', undefined, '—'],
    ['an hour ago', Math.floor((now - 3_600_000) / 1000), 'Today'],
    ['in the future', Math.floor((now + 3 * 86_400_000) / 1000), 'Today'],
    ['one day ago', daysAgo(1), '1d ago'],
    ['six days ago', daysAgo(6), '6d ago'],
    ['seven days ago', daysAgo(7), '1w ago'],
    ['eight days ago', daysAgo(8), '1w ago'],
    ['29 days ago', daysAgo(29), '4w ago'],
    ['45 days ago', daysAgo(45), 'May 2024'],
    ['years ago', Math.floor(Date.UTC(2021, 0, 15) / 1000), 'Jan 2021'],
  ])('%s', (_label, seconds, text) => {
    expect(formatAge(seconds as number | undefined, now)).toBe(text);
  });
});

describe('shortenHome', () => {
  it.each([
    ['/home/alice/models/a.gguf', '~/models/a.gguf'],
    ['/home/alice/', '~/'],
    ['/home/alice', '/home/alice'],
    ['/Users/bob/Library/x', '~/Library/x'],
    ['C:\\Users\\carol\\Downloads\\m.bin', '~\\Downloads\\m.bin'],
    ['d:\\Users\\dave\\x', '~\\x'],
    ['/mnt/home/alice/x', '/mnt/home/alice/x'],
    ['/media/usb/home/alice/x', '/media/usb/home/alice/x'],
    ['/opt/models/x', '/opt/models/x'],
    ['', ''],
  ])('%s becomes %s', (path, text) => {
    expect(shortenHome(path)).toBe(text);
  });

  it('only replaces at the start, once', () => {
    expect(shortenHome('/home/alice/home/bob/x')).toBe('~/home/bob/x');
  });
});

describe('formatLongDate', () => {
  it('writes the en-US long date', () => {
    expect(formatLongDate(new Date(2024, 2, 5))).toBe('March 5, 2024');
  });
});

describe('freedOnVolumes', () => {
  it.each([
    ['no field', undefined, ''],
    ['nothing', [], ''],
    ['only empty volumes', [{ mountPoint: '/', bytes: 0 }], ''],
    ['one volume', [{ mountPoint: '/media/drive', bytes: 1_500_000 }], ' · frees 1.5 MB on /media/drive when emptied'],
    [
      'two volumes',
      [
        { mountPoint: '/media/drive', bytes: 2_000_000_000 },
        { mountPoint: '/', bytes: 4096 },
      ],
      ' · frees 2.00 GB on /media/drive and 4.1 KB on / when emptied',
    ],
  ])('%s', (_, volumes, text) => {
    expect(freedOnVolumes(volumes)).toBe(text);
  });
});
