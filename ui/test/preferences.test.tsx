// @vitest-environment happy-dom
// Preferences, opened from the header bar's menu: the loose-files switch,
// the scanned folders and the remembered move destination, all from the
// keyboard; Escape closes it and gives the keyboard back.
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/ipc';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA } from './helpers';

afterEach(() => {
  cleanup();
  setBridge(null);
});

let clockMs = 1_000_000;

async function mount(handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge({
    get_preferences: () => ({ includeLoose: false, lastMoveDestination: '/media/alice/Backup/models' }),
    get_custom_paths: () => ['/home/alice/ai', '/srv/models'],
    forget_move_destination: () => null,
    remove_custom_path: () => null,
    ...handlers,
  });
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA, clock: () => clockMs });
  const view = render(<Root store={store} />);
  await act(() => store.actions.init());
  const $ = (sel: string) => document.querySelector<HTMLElement>(sel);
  const open = async () => {
    act(() => store.actions.openPreferences());
    await waitFor(() => expect($('.preferences-dialog')).not.toBeNull());
  };
  return { fake, store, view, $, open };
}

describe('Preferences', () => {
  it('is a dialog titled Preferences with the switch, the scanned folders and the move destination', async () => {
    const { $, open } = await mount();
    await open();
    const dialog = $('.preferences-dialog')!;
    expect(dialog.getAttribute('role')).toBe('dialog');
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)!.textContent).toBe('Preferences');
    const toggle = dialog.querySelector('[role="switch"]')!;
    expect(toggle.getAttribute('aria-label')).toBe('Scan Downloads, Documents & Desktop');
    expect(dialog.querySelector('.preferences__label')!.textContent).toBe('Scan Downloads, Documents & Desktop');
    expect(dialog.querySelector('.custom-paths__title')!.textContent).toBe('Scanned folders');
    expect([...dialog.querySelectorAll('.custom-paths__path')].map((p) => p.textContent)).toEqual([
      '/home/alice/ai',
      '/srv/models',
    ]);
    expect(dialog.querySelector('.preferences__path')!.getAttribute('title')).toBe('/media/alice/Backup/models');
    // The keyboard starts on the dialog's first control.
    expect(document.activeElement).toBe(toggle);
  });

  it('turns the loose files on and off and remembers them', async () => {
    const { $, fake, store, open } = await mount();
    await open();
    fireEvent.click($('.preferences-dialog [role="switch"]')!);
    expect(store.getState().includeLoose).toBe(true);
    expect($('.preferences-dialog [role="switch"]')!.getAttribute('aria-checked')).toBe('true');
    expect(fake.callsOf('set_preferences').map((c) => c.args)).toEqual([{ includeLoose: true }]);
  });

  it('adds and removes scanned folders, asking before removing', async () => {
    const { $, fake, open } = await mount({ pick_folder: () => '/data/more', add_custom_path: () => null });
    await open();
    fireEvent.click($('.preferences-dialog .custom-paths__add')!);
    await waitFor(() => expect(fake.callsOf('add_custom_path').map((c) => c.args.path)).toEqual(['/data/more']));
    fireEvent.click($('.preferences-dialog [aria-label="Remove /srv/models"]')!);
    await waitFor(() => expect($('#dialog-title')?.textContent).toBe('Stop scanning /srv/models?'));
    clockMs += 1000;
    fireEvent.click($('[role="alertdialog"] .dialog__confirm')!);
    await waitFor(() => expect(fake.callsOf('remove_custom_path').map((c) => c.args.path)).toEqual(['/srv/models']));
    // The question answered, Preferences is still open.
    expect($('.preferences-dialog')).not.toBeNull();
  });

  it('forgets the move destination', async () => {
    const { $, fake, store, open } = await mount();
    await open();
    fireEvent.click($('.preferences__forget')!);
    await waitFor(() => expect(fake.callsOf('forget_move_destination')).toHaveLength(1));
    await waitFor(() => expect($('.preferences__path')).toBeNull());
    expect(store.getState().lastMoveDestination).toBeNull();
    expect($('.preferences__hint')!.textContent).toBe(
      'None remembered: a move asks where, starting at your home folder',
    );
  });

  it('says none is remembered when the core sends none', async () => {
    const { $, open } = await mount({ get_preferences: () => ({ includeLoose: true }) });
    await open();
    expect($('.preferences__path')).toBeNull();
    expect($('.preferences__hint')).not.toBeNull();
    expect($('.preferences-dialog [role="switch"]')!.getAttribute('aria-checked')).toBe('true');
  });

  it('keeps Tab inside, closes on Escape and gives the keyboard back to where it was', async () => {
    const { $, open } = await mount();
    const filter = $('#filter')!;
    filter.focus();
    await open();
    const dialog = $('.preferences-dialog')!;
    const last = $('.preferences__close')!;
    last.focus();
    fireEvent.keyDown(last, { key: 'Tab' });
    expect(document.activeElement).toBe(dialog.querySelector('[role="switch"]'));
    fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(last);
    // The window's shortcuts wait while it is open.
    const passed = fireEvent.keyDown(document.activeElement!, { key: 'a', ctrlKey: true });
    expect(passed).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await waitFor(() => expect($('.preferences-dialog')).toBeNull());
    expect(document.activeElement).toBe(filter);
  });

  it('closes with its Close button and from the window’s Escape', async () => {
    const { $, open } = await mount();
    await open();
    fireEvent.click($('.preferences__close')!);
    await waitFor(() => expect($('.preferences-dialog')).toBeNull());
    await open();
    act(() => (document.activeElement as HTMLElement | null)?.blur());
    fireEvent.keyDown(document, { key: 'Escape' });
    await waitFor(() => expect($('.preferences-dialog')).toBeNull());
  });
});
