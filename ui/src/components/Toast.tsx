import { useEffect } from 'preact/hooks';
import { TOAST_DURATION_MS } from '../lib/settings';
import type { ToastType } from '../lib/types';

interface Props {
  message: string;
  type: ToastType;
  /** Changes with every new toast, even one with the same text. */
  seq: number;
  onDismiss: () => void;
}

const ICONS: Record<ToastType, string | null> = { success: '✓', error: '✕', info: null };

export function Toast({ message, type, seq, onDismiss }: Props) {
  useEffect(() => {
    const timer = setTimeout(onDismiss, TOAST_DURATION_MS);
    return () => clearTimeout(timer);
  }, [seq, onDismiss]);
  const icon = ICONS[type];
  return (
    <div class={`toast toast--${type}`} role={type === 'error' ? 'alert' : 'status'} onClick={onDismiss}>
      {icon !== null && <span class="toast__icon">{icon}</span>}
      <span class="toast__message">{message}</span>
    </div>
  );
}
