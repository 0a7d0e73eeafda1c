import { App } from './components/App';
import type { Store } from './state/store';
import { useStore } from './state/useStore';

/** Connects the store to the view. */
export function Root({ store }: { store: Store }) {
  const { state, derived } = useStore(store);
  return <App state={state} derived={derived} words={store.words} actions={store.actions} />;
}
