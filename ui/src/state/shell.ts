// The window's header bar holds Scan, the loose-files switch and the menu
// with Export Report and Preferences. It calls the page through
// window.corvaneShell and learns what to grey out from the state the page
// posts to its `corvaneState` message handler.

import type { Store } from './store';

export interface CorvaneShell {
  scan(): void;
  setIncludeLoose(on: boolean): void;
  exportReport(): void;
  openPreferences(): void;
}

/** What the header bar shows: Scan and Export Report are insensitive while scanning. */
export interface ShellState {
  scanning: boolean;
  includeLoose: boolean;
  working: boolean;
}

interface MessageHandler {
  postMessage(message: string): void;
}

export interface ShellWindow {
  corvaneShell?: CorvaneShell;
  webkit?: { messageHandlers?: { corvaneState?: MessageHandler } };
}

/**
 * Defines window.corvaneShell over the store's actions and posts the
 * header bar's state now and whenever it changes. Returns the undoing.
 */
export function installShellBridge(store: Store, win: ShellWindow = window as unknown as ShellWindow): () => void {
  const { actions } = store;
  win.corvaneShell = {
    // A scan under way makes a late call do nothing (the action's own rule).
    scan: () => void actions.scan(),
    setIncludeLoose: (on) => actions.setIncludeLoose(on === true),
    exportReport: () => {
      if (!store.getState().scanning) void actions.exportReport();
    },
    openPreferences: () => actions.openPreferences(),
  };

  let posted: ShellState | null = null;
  const post = () => {
    const s = store.getState();
    // The page's own rescan greys its Scan out as well: the header bar's follows.
    const now: ShellState = { scanning: s.scanning || s.refreshing, includeLoose: s.includeLoose, working: s.working };
    if (posted && (Object.keys(now) as (keyof ShellState)[]).every((k) => posted![k] === now[k])) return;
    posted = now;
    // Missing outside the window (in a browser, in tests): nothing is told.
    win.webkit?.messageHandlers?.corvaneState?.postMessage(JSON.stringify(now));
  };
  post();
  const unsubscribe = store.subscribe(post);
  return () => {
    unsubscribe();
    delete win.corvaneShell;
  };
}
