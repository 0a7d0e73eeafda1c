import { render } from 'preact';
import './styles.css';
import { Root } from './Root';
import { installDesktopBehaviour } from './state/desktop';
import { installLinkHandler } from './state/links';
import { createStore } from './state/store';

const store = createStore();
installLinkHandler(document);
installDesktopBehaviour(document);
const root = document.getElementById('root');
if (root) render(<Root store={store} />, root);
void store.actions.init();
