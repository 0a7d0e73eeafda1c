import { useEffect } from 'preact/hooks';
import { TOAST_ACTION_DURATION_MS, TOAST_DURATION_MS } from '../lib/settings';
import type { ToastType } from '../lib/types';
import type { ToastAction } from '../state/types';

interface Props {
  message: string;
  type: ToastType;
  /** Changes with every new toast, even one with the same text. */
  seq: number;
  action?: ToastAction;
  /** Stays until dismissed. */
  sticky?: boolean;
  onDismiss: () => void;
}

const ICONS: Record<ToastType, string | null> = { success: '✓', error: '✕', info: null };

export function Toast({ message, type, seq, action, sticky = false, onDismiss }: Props) {
  useEffect(() => {
    if (sticky) return;
    // A toast with a button stays longer, so there is time to press it.
    const timer = setTimeout(onDismiss, action ? TOAST_ACTION_DURATION_MS : TOAST_DURATION_MS);
    return () => clearTimeout(timer);
  }, [seq, onDismiss, sticky, action]);
  const icon = ICONS[type];
  return (
    <div
      class={`toast toast--${type}`}
      role={type === 'error' ? 'alert' : 'status'}
      title="Click to dismiss"
      tabIndex={0}
      onClick={onDismiss}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
          e.preventDefault();
          onDismiss();
        }
      }}
    >
      {icon !== null && <span class="toast__icon">{icon}</span>}
      <span class="toast__message">{message}</span>
      {action && (
        <button
          type="button"
          class="toast__action"
          onClick={(e) => {
            e.stopPropagation();
            action.run();
          }}
        >
          {action.label}
        </button>
      )}
    </div>
  );
}
