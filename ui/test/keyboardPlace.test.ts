import { describe, expect, it } from 'vitest';
import { KeyboardPlace, placeOf } from '../src/lib/keyboardPlace';
import { GONE_PREFIX, type Slot } from '../src/lib/rowHold';
import type { DisplayRow } from '../src/lib/types';

const row = (id: string) => ({ id }) as DisplayRow;
const gone = (id: string): Slot => ({ gone: true, id: `${GONE_PREFIX}${id}`, row: row(id) });
const list = (ids: string) => ids.split(' ').map((id) => (id.startsWith('~') ? gone(id.slice(1)) : row(id)));

describe('where the keyboard goes when its row leaves', () => {
  it.each([
    // had, before, now -> slot that gets it
    ['b', 'a b c', 'a b c', 'b'],
    ['b', 'a b c', 'a c', 'c'],
    ['b', 'a b c d', 'a d', 'd'],
    ['c', 'a b c', 'a b', 'b'],
    ['b', 'a b c', 'a ~b c', `${GONE_PREFIX}b`],
    [`${GONE_PREFIX}b`, 'a ~b c', 'a b c', 'b'],
    [`${GONE_PREFIX}b`, 'a ~b c', 'a c', 'c'],
    // Nothing of the list is left: the slot at its index.
    ['b', 'a b c', 'x y', 'y'],
  ])('%s in [%s], then [%s]: %s', (had, before, now, want) => {
    const shown = list(now);
    const at = placeOf(had, list(before), shown);
    expect(shown[at]!.id).toBe(want);
  });

  it('has no place in an empty list', () => {
    expect(placeOf('a', list('a'), [])).toBe(-1);
  });

  it('follows the list, and starts afresh in another view', () => {
    const place = new KeyboardPlace();
    const first = list('a b c');
    expect(place.follow(first, 'all')).toBe(-1);
    place.set(1);
    expect(place.follow(list('a c'), 'all')).toBe(1);
    expect(place.id).toBe('c');
    expect(place.follow(list('a c'), 'ollama')).toBe(-1);
    expect(place.id).toBeNull();
  });
});
