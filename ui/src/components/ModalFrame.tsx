import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

const FOCUSABLE = 'button:not(:disabled), [tabindex="0"], input:not(:disabled), a[href]';

interface Props {
  /** The dialog's own class, beside "dialog". */
  kind: string;
  /** The id of the dialog's title. */
  labelledBy: string;
  /** Where the keyboard starts: a selector inside the dialog; its first control when none. */
  start?: string;
  onClose: () => void;
  children: ComponentChildren;
}

/**
 * A dialog over the window. The keyboard stays inside while it is open (a
 * group of radio buttons is one Tab stop), Escape or a click beside it
 * closes it, and the keyboard goes back to where it was.
 */
export function ModalFrame({ kind, labelledBy, start, onClose, children }: Props) {
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    ref.current?.querySelector<HTMLElement>(start ?? FOCUSABLE)?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, [start]);

  return (
    <div
      class="dialog-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        class={`dialog ${kind}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        ref={ref}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            onClose();
            return;
          }
          if (e.key !== 'Tab') return;
          const all = [...(ref.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])].filter(
            (el) => !(el instanceof HTMLInputElement && el.type === 'radio' && !el.checked),
          );
          if (all.length === 0) return;
          const at = all.indexOf(document.activeElement as HTMLElement);
          const next = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : at === all.length - 1 ? 0 : at + 1;
          e.preventDefault();
          all[next]!.focus();
        }}
      >
        {children}
      </div>
    </div>
  );
}
