// The window's keys. The page is an application, not a web page: every key
// it uses has its default prevented, so that the web view neither selects
// the page's text (Ctrl+A) nor reloads it (F5, Ctrl+R). While a question,
// Preferences or a row's menu is open only Escape works (it closes them),
// and in a text field the field keeps its own keys but Escape and Ctrl+F.

import { GONE_PREFIX } from '../lib/rowHold';
import type { AppState } from '../state/types';
import { SEARCH_INPUT_ID } from './SearchBar';

export interface PageKeyActions {
  escape(): void;
  scan(): Promise<void>;
  selectVisible(): void;
  undoLast(): void;
  trashSelectedOr(rowId: string | null): Promise<void>;
}

function isEditable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== 'function') return false;
  return !!el.closest('input, textarea, select, [contenteditable="true"]');
}

/** The model row that has the keyboard; null on a placeholder or outside the table. */
function focusedRowId(doc: Document): string | null {
  const el = doc.activeElement;
  const tr = el && typeof el.closest === 'function' ? el.closest<HTMLElement>('.model-table tbody tr[data-id]') : null;
  const id = tr?.dataset.id ?? null;
  return id === null || id.startsWith(GONE_PREFIX) ? null : id;
}

/** Whether something that takes the keys for itself is open. */
function dialogOpen(state: AppState, doc: Document): boolean {
  return (
    state.confirm !== null || state.preferencesOpen || doc.querySelector('.context-menu, [aria-modal="true"]') !== null
  );
}

export function handlePageKey(e: KeyboardEvent, state: AppState, actions: PageKeyActions, doc: Document = document) {
  const ctrl = (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey;
  const plain = !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (e.key === 'Escape') {
    if (!e.defaultPrevented) actions.escape();
    return;
  }
  if (dialogOpen(state, doc)) return;
  if (ctrl && key === 'f') {
    e.preventDefault();
    const input = doc.getElementById(SEARCH_INPUT_ID) as HTMLInputElement | null;
    input?.focus();
    input?.select();
    return;
  }
  if (isEditable(e.target)) return;
  // The desktop behaviour has already kept the web view from reloading.
  if ((plain && key === 'F5') || (ctrl && key === 'r')) {
    e.preventDefault();
    void actions.scan();
    return;
  }
  if (e.defaultPrevented) return;
  if (ctrl && key === 'a') {
    e.preventDefault();
    actions.selectVisible();
  } else if (ctrl && key === 'z') {
    e.preventDefault();
    actions.undoLast();
  } else if (plain && key === 'Delete') {
    e.preventDefault();
    void actions.trashSelectedOr(focusedRowId(doc));
  }
}
