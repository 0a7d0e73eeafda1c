import { render } from 'preact';
import './styles.css';
import { Root } from './Root';
import { installDesktopBehaviour } from './state/desktop';
import { installLinkHandler } from './state/links';
import { installShellBridge } from './state/shell';
import { createStore } from './state/store';
import { loadStores } from './state/stores';

const store = createStore();
installLinkHandler(document);
installDesktopBehaviour(document);
// The stores come first: every row label, tab and colour is theirs.
void loadStores().then(() => {
  const root = document.getElementById('root');
  if (root) render(<Root store={store} />, root);
  // The header bar's buttons work from here on.
  installShellBridge(store);
  void store.actions.init();
});
