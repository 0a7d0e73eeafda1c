// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toast } from '../src/components/Toast';
import { setBridge } from '../src/ipc';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeBridge, LINUX_UA } from './helpers';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setBridge(null);
});

describe('Toast', () => {
  it.each([
    ['success', '✓'],
    ['error', '✕'],
    ['info', null],
  ] as const)('%s toasts carry the mark %s', (type, mark) => {
    const { container } = render(<Toast message="Hello" type={type} seq={1} onDismiss={() => {}} />);
    expect(container.querySelector('.toast')!.className).toBe(`toast toast--${type}`);
    expect(container.querySelector('.toast__icon')?.textContent ?? null).toBe(mark);
    expect(container.querySelector('.toast__message')!.textContent).toBe('Hello');
  });

  it('dismisses itself after 3500 ms', () => {
    const dismiss = vi.fn();
    render(<Toast message="Hello" type="success" seq={1} onDismiss={dismiss} />);
    vi.advanceTimersByTime(3499);
    expect(dismiss).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(dismiss).toHaveBeenCalledTimes(1);
  });

  it('dismisses on a click', () => {
    const dismiss = vi.fn();
    const { container } = render(<Toast message="Hello" type="error" seq={1} onDismiss={dismiss} />);
    fireEvent.click(container.querySelector('.toast')!);
    expect(dismiss).toHaveBeenCalledTimes(1);
  });
});

describe('toasts in the window', () => {
  function mount() {
    setBridge(fakeBridge().bridge);
    const store = createStore({ userAgent: LINUX_UA });
    const view = render(<Root store={store} />);
    return { store, toast: () => view.container.querySelector('.toast') };
  }

  it('disappears 3.5 seconds after it appears', () => {
    const { store, toast } = mount();
    act(() => store.actions.showToast('Restored successfully'));
    expect(toast()!.textContent).toBe('✓Restored successfully');
    act(() => {
      vi.advanceTimersByTime(3499);
    });
    expect(toast()).not.toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(toast()).toBeNull();
  });

  it('a new message replaces the shown one and starts a new period', () => {
    const { store, toast } = mount();
    act(() => store.actions.showToast('First'));
    act(() => {
      vi.advanceTimersByTime(3000);
    });
    act(() => store.actions.showToast('First'));
    act(() => {
      vi.advanceTimersByTime(3000);
    });
    expect(toast()!.textContent).toBe('✓First');
    act(() => store.actions.showToast('Second', 'info'));
    expect(toast()!.textContent).toBe('Second');
    expect(toast()!.className).toBe('toast toast--info');
    act(() => {
      vi.advanceTimersByTime(3500);
    });
    expect(toast()).toBeNull();
  });

  it('keeps a failure until it is dismissed', () => {
    const { store, toast } = mount();
    act(() => store.actions.showToast('Second', 'error'));
    expect(toast()!.textContent).toBe('✕Second');
    expect(toast()!.className).toBe('toast toast--error');
    act(() => {
      vi.advanceTimersByTime(60_000);
    });
    expect(toast()).not.toBeNull();
    fireEvent.click(toast()!);
    expect(toast()).toBeNull();
  });

  it('keeps a toast with Undo for eight seconds, and Undo does not count as a click on the toast', () => {
    const { store, toast } = mount();
    let undone = 0;
    act(() =>
      store.actions.showToast('Moved x to Trash', 'success', { action: { label: 'Undo', run: () => undone++ } }),
    );
    act(() => {
      vi.advanceTimersByTime(7999);
    });
    expect(toast()!.textContent).toBe('✓Moved x to TrashUndo');
    fireEvent.click(toast()!.querySelector('.toast__action')!);
    expect(undone).toBe(1);
    expect(toast()).not.toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(toast()).toBeNull();
  });

  it('disappears at once when clicked', () => {
    const { store, toast } = mount();
    act(() => store.actions.showToast('Hi', 'info'));
    fireEvent.click(toast()!);
    expect(toast()).toBeNull();
  });
});
