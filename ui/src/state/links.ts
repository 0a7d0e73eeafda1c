// Outside links open in the user's browser or mail program, never inside the
// application's window. One listener on the document, in the capture phase,
// so it sees a link click before any other handler can act on it.

import { openExternal } from '../ipc';

const EXTERNAL = /^(https:|mailto:)/;

export function installLinkHandler(doc: Document = document): () => void {
  const onClick = (event: MouseEvent): void => {
    const target = event.target as Element | null;
    const link = target && typeof target.closest === 'function' ? target.closest('a[href]') : null;
    if (!link) return;
    const href = (link as HTMLAnchorElement).href;
    if (typeof href !== 'string' || !EXTERNAL.test(href)) return;
    event.preventDefault();
    openExternal(href).catch(() => {
      /* nothing to do: the link simply does not open */
    });
  };
  doc.addEventListener('click', onClick, true);
  return () => doc.removeEventListener('click', onClick, true);
}
