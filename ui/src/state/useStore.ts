import { useLayoutEffect, useState } from 'preact/hooks';
import type { Store } from './store';

/** Re-renders the calling component whenever the store changes. */
export function useStore(store: Store) {
  const [, setTick] = useState(0);
  useLayoutEffect(() => store.subscribe(() => setTick((t) => t + 1)), [store]);
  return { state: store.getState(), derived: store.derived() };
}
