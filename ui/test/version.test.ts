import { describe, expect, it } from 'vitest';
import { isNewerVersion } from '../src/lib/version';

describe('isNewerVersion against 0.3.0', () => {
  it.each([
    ['0.3.0', false],
    ['0.2.9', false],
    ['0.3.1', true],
    ['0.4.0', true],
    ['1.0.0', true],
    ['0.3', false],
    ['0.10.0', true],
    ['0.3.0.1', false],
    ['0.3.1-beta', false],
    ['x.9.9', false],
    ['0.x.9', false],
    ['', false],
    ['v1.0.0', false],
  ])('%s newer: %s', (remote, newer) => {
    expect(isNewerVersion(remote, '0.3.0')).toBe(newer);
  });

  it('treats a missing local part as not comparable', () => {
    expect(isNewerVersion('0.3.5', '0.3')).toBe(false);
  });
});
