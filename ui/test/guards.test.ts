import { describe, expect, it } from 'vitest';
import { CLICK_GUARD_MS, ClickGuard, ROW_GUARD_MS } from '../src/lib/clickGuard';
import { ARM_TIMEOUT_MS, BULK_CONFIRM_ABOVE, bulkTrashNeedsConfirm, secondClick } from '../src/lib/gates';
import { problemList, problemsLabel } from '../src/lib/problems';

describe('click guard', () => {
  it('ignores clicks for a moment after the row under a still pointer changed', () => {
    const guard = new ClickGuard();
    guard.observe('a', 1000, true);
    expect(guard.allows(1000)).toBe(true);
    // The row above was removed: b slid up under the pointer.
    guard.observe('b', 1100, false);
    expect(guard.allows(1100 + 250)).toBe(false);
    expect(guard.allows(1100 + ROW_GUARD_MS - 1)).toBe(false);
    expect(guard.allows(1100 + ROW_GUARD_MS)).toBe(true);
  });

  it('lets the user point at another row and click at once', () => {
    const guard = new ClickGuard();
    guard.observe('a', 1000, true);
    guard.observe('b', 1050, true);
    expect(guard.allows(1060)).toBe(true);
  });

  it('lets the user click at once after aiming at another row', () => {
    const guard = new ClickGuard();
    guard.observe('a', 1000, true);
    guard.observe('b', 1100, false);
    // A shaky hand within the row that slid in keeps the wait.
    guard.observe('b', 1150, true);
    expect(guard.allows(1200)).toBe(false);
    guard.observe('c', 1250, true);
    expect(guard.allows(1260)).toBe(true);
  });

  it('does not start again when the same row is seen again', () => {
    const guard = new ClickGuard();
    guard.observe('b', 1000, false);
    guard.observe('b', 1300, false);
    guard.observe('b', 1350, true);
    expect(guard.allows(1000 + ROW_GUARD_MS)).toBe(true);
  });

  it('starts again after the pointer left and came back over a moved row', () => {
    const guard = new ClickGuard();
    guard.observe('a', 1000, true);
    guard.leave();
    guard.observe('a', 5000, false);
    expect(guard.allows(5100)).toBe(false);
  });

  it("keeps a row that took another row's place guarded even when the pointer is moved onto it", () => {
    const guard = new ClickGuard();
    guard.observe('a', 1000, true);
    // The rows closed up: c now stands where b stood, and the hand moves on to it.
    guard.arrived(['c', 'd'], 1100);
    guard.observe('c', 1150, true);
    expect(guard.allows(1200, 'c')).toBe(false);
    expect(guard.allows(1100 + ROW_GUARD_MS - 1, 'c')).toBe(false);
    expect(guard.allows(1100 + ROW_GUARD_MS, 'c')).toBe(true);
    // A row that kept its place is not held up.
    expect(guard.allows(1200, 'a')).toBe(true);
    // Old arrivals are forgotten.
    guard.arrived([], 5000);
    expect(guard.allows(5000, 'd')).toBe(true);
  });

  it('counts a scroll that brings another row under the pointer', () => {
    const guard = new ClickGuard();
    guard.observe('a', 0, true);
    guard.observe(null, 100, false);
    expect(guard.allows(200)).toBe(false);
  });
});

describe('confirm gates', () => {
  const safe = { deleteRisk: 'Safe' };
  const risky = { deleteRisk: 'Risky' };

  it.each([
    [[], false],
    [Array(BULK_CONFIRM_ABOVE).fill(safe), false],
    [Array(BULK_CONFIRM_ABOVE + 1).fill(safe), true],
    [[risky], true],
    [[safe, { deleteRisk: 'Unknown' }], false],
  ])('a bulk trash of %j asks first: %s', (rows, asks) => {
    expect(bulkTrashNeedsConfirm(rows)).toBe(asks);
  });

  it('arms on the first click, ignores a double-click, acts on a later second click', () => {
    expect(secondClick(null, 'forever:e1', 1000, CLICK_GUARD_MS)).toBe('arm');
    const armed = { key: 'forever:e1', at: 1000 };
    expect(secondClick(armed, 'forever:e1', 1250, CLICK_GUARD_MS)).toBe('ignore');
    expect(secondClick(armed, 'forever:e1', 1400, CLICK_GUARD_MS)).toBe('act');
    expect(secondClick(armed, 'forever:e2', 1400, CLICK_GUARD_MS)).toBe('arm');
    expect(secondClick(armed, 'forever:e1', 1000 + ARM_TIMEOUT_MS + 1, CLICK_GUARD_MS)).toBe('arm');
  });
});

describe('problem list', () => {
  it('keeps each text once, in order, with its count', () => {
    const list = problemList(['Cannot parse manifest a', 'x', 'Cannot parse manifest a', '', '  ', 3]);
    expect(list).toEqual([
      { text: 'Cannot parse manifest a', count: 2 },
      { text: 'x', count: 1 },
    ]);
    expect(problemsLabel(list)).toBe('3 problems');
    expect(problemsLabel([{ text: 'x', count: 1 }])).toBe('1 problem');
  });

  it('is empty for a missing or odd list', () => {
    expect(problemList(undefined)).toEqual([]);
    expect(problemList(null)).toEqual([]);
  });
});
