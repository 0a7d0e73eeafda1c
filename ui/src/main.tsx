import { render } from 'preact';
import './styles.css';
import { Root } from './Root';
import { installLinkHandler } from './state/links';
import { createStore } from './state/store';

const store = createStore();
installLinkHandler(document);
const root = document.getElementById('root');
if (root) render(<Root store={store} />, root);
void store.actions.init();
