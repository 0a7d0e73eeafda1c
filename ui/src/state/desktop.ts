// The page is an application window, not a web page: no browser menu on a
// right-click (rows open their own), and no navigation by keys. Text fields
// keep their editing menu.

function isEditable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== 'function') return false;
  return !!el.closest('input, textarea, [contenteditable="true"]');
}

// Reload and history keys would wipe the scan; the window has no use for them.
function isBrowserKey(e: KeyboardEvent): boolean {
  const ctrl = e.ctrlKey || e.metaKey;
  if (e.key === 'F5' || (ctrl && e.key.toLowerCase() === 'r')) return true;
  if (e.altKey && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) return true;
  return false;
}

export function installDesktopBehaviour(doc: Document = document): () => void {
  const onMenu = (e: MouseEvent) => {
    if (!isEditable(e.target)) e.preventDefault();
  };
  const onKey = (e: KeyboardEvent) => {
    if (isBrowserKey(e)) e.preventDefault();
  };
  doc.addEventListener('contextmenu', onMenu);
  doc.addEventListener('keydown', onKey);
  return () => {
    doc.removeEventListener('contextmenu', onMenu);
    doc.removeEventListener('keydown', onKey);
  };
}
