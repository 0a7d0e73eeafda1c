// @vitest-environment happy-dom
// The window's header bar drives the page through window.corvaneShell and
// greys its buttons from the state the page posts to `corvaneState`; under
// it the page's top bar does not show the header bar's buttons twice.
import { act, cleanup, render, waitFor } from '@testing-library/preact';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/ipc';
import { Root } from '../src/Root';
import { installShellBridge, type ShellWindow } from '../src/state/shell';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult } from './helpers';

afterEach(() => {
  cleanup();
  setBridge(null);
});

function mount(handlers: Record<string, Handler> = {}, withHandler = true) {
  const fake = fakeBridge(handlers);
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA });
  const view = render(<Root store={store} />);
  const posted: unknown[] = [];
  const win: ShellWindow = withHandler
    ? { webkit: { messageHandlers: { corvaneState: { postMessage: (m: string) => posted.push(JSON.parse(m)) } } } }
    : {};
  const uninstall = installShellBridge(store, win);
  return { fake, store, view, win, posted, uninstall, shell: () => win.corvaneShell! };
}

describe('window.corvaneShell', () => {
  it('scans, sets the loose files, exports the report and opens Preferences', async () => {
    let answer: (value: unknown) => void = () => undefined;
    const { fake, view, shell, store } = mount({
      scan_all: () => new Promise((resolve) => (answer = resolve)),
      export_report: () => ({ path: '/home/alice/Desktop/r.txt', inDesktop: true, desktopError: null }),
    });
    act(() => shell().scan());
    expect(fake.callsOf('scan_all')).toHaveLength(1);
    // A second call while scanning does nothing.
    act(() => shell().scan());
    expect(fake.callsOf('scan_all')).toHaveLength(1);
    await act(async () => answer(scanResult([model({ id: 'a' })])));
    await waitFor(() => expect(store.getState().scanning).toBe(false));

    act(() => shell().setIncludeLoose(true));
    expect(store.getState().includeLoose).toBe(true);
    expect(fake.callsOf('set_preferences').map((c) => c.args)).toEqual([{ includeLoose: true }]);
    // The same value again changes nothing and remembers nothing again.
    act(() => shell().setIncludeLoose(true));
    expect(fake.callsOf('set_preferences')).toHaveLength(1);
    act(() => shell().setIncludeLoose(false));
    expect(store.getState().includeLoose).toBe(false);

    await act(async () => shell().exportReport());
    await waitFor(() => expect(fake.callsOf('export_report')).toHaveLength(1));

    act(() => shell().openPreferences());
    await waitFor(() => expect(view.container.querySelector('.preferences-dialog')).not.toBeNull());
  });

  it('is taken away with the bridge', () => {
    const { win, uninstall } = mount();
    expect(typeof win.corvaneShell?.scan).toBe('function');
    uninstall();
    expect(win.corvaneShell).toBeUndefined();
  });
});

describe('corvaneState', () => {
  it('is posted once when ready and again only when scanning, includeLoose or working changes', async () => {
    let answer: (value: unknown) => void = () => undefined;
    let finish: (value: unknown) => void = () => undefined;
    const { posted, store, shell } = mount({
      scan_all: () => new Promise((resolve) => (answer = resolve)),
      move_models_to_trash: () => new Promise((resolve) => (finish = resolve)),
    });
    expect(posted).toEqual([{ scanning: false, includeLoose: false, working: false }]);
    act(() => store.actions.showToast('Nothing the header bar shows'));
    expect(posted).toHaveLength(1);
    act(() => shell().scan());
    expect(posted.at(-1)).toEqual({ scanning: true, includeLoose: false, working: false });
    await act(async () => answer(scanResult([model({ id: 'a' })])));
    await waitFor(() => expect(posted.at(-1)).toEqual({ scanning: false, includeLoose: false, working: false }));
    act(() => store.actions.toggleLoose());
    expect(posted.at(-1)).toEqual({ scanning: false, includeLoose: true, working: false });
    act(() => store.actions.toggleOne('a'));
    const trashing = store.actions.trashSelected();
    await waitFor(() => expect(posted.at(-1)).toEqual({ scanning: false, includeLoose: true, working: true }));
    await act(async () => {
      finish({ success: true, deletedPaths: [], error: null, entryIds: [] });
      await trashing;
    });
    expect(posted.at(-1)).toEqual({ scanning: false, includeLoose: true, working: false });
    // One message for each change, none between.
    expect(posted).toEqual([
      { scanning: false, includeLoose: false, working: false },
      { scanning: true, includeLoose: false, working: false },
      { scanning: false, includeLoose: false, working: false },
      { scanning: false, includeLoose: true, working: false },
      { scanning: false, includeLoose: true, working: true },
      { scanning: false, includeLoose: true, working: false },
    ]);
  });

  it('is not posted without the message handler (a browser, a test)', () => {
    const { win, shell } = mount({}, false);
    expect(win.webkit).toBeUndefined();
    expect(() => act(() => shell().setIncludeLoose(true))).not.toThrow();
  });
});

describe('the top bar under the header bar', () => {
  const css = readFileSync(join(process.cwd(), 'src/styles.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');

  it('hides Scan, the loose-files switch and Export Report, and only those', () => {
    const hidden: string[] = [];
    for (const m of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
      if (!/display:\s*none/.test(m[2]!)) continue;
      for (const sel of m[1]!.split(',').map((s) => s.trim()))
        if (sel.startsWith("html[data-shell='headerbar']"))
          hidden.push(sel.replace("html[data-shell='headerbar'] ", ''));
    }
    expect(hidden.sort()).toEqual(['.topbar__export-btn', '.topbar__scan-btn', '.topbar__toggle']);
  });

  it('keeps them in the page without the attribute', async () => {
    const { view } = mount({ scan_all: () => scanResult([model({ id: 'a' })]) });
    expect(document.documentElement.dataset.shell).toBeUndefined();
    const $ = (sel: string) => view.container.querySelector(sel);
    expect($('.topbar__scan-btn')).not.toBeNull();
    expect($('.topbar__toggle')).not.toBeNull();
  });
});
