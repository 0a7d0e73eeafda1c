import { useEffect, useRef } from 'preact/hooks';
import { shortenHome } from '../lib/format';
import { CustomPathsPanel } from './CustomPathsPanel';

interface Props {
  includeLoose: boolean;
  customPaths: string[];
  /** The folder the move picker opens at; null when none is remembered. */
  lastMoveDestination: string | null;
  onToggleLoose: () => void;
  onAddFolder: () => void;
  onRemoveFolder: (path: string) => void;
  onForgetDestination: () => void;
  onClose: () => void;
}

const FOCUSABLE = 'button:not(:disabled), [tabindex="0"], input, a[href]';

/**
 * What the window remembers, opened from the header bar's menu. The keyboard
 * stays inside while it is open, Escape closes it and gives the keyboard
 * back to where it was.
 */
export function PreferencesDialog({
  includeLoose,
  customPaths,
  lastMoveDestination,
  onToggleLoose,
  onAddFolder,
  onRemoveFolder,
  onForgetDestination,
  onClose,
}: Props) {
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    ref.current?.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, []);

  return (
    <div
      class="dialog-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        class="dialog preferences-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="preferences-title"
        ref={ref}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            onClose();
            return;
          }
          if (e.key !== 'Tab') return;
          // Tab goes round the dialog's own controls.
          const all = [...(ref.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])];
          if (all.length === 0) return;
          const at = all.indexOf(document.activeElement as HTMLElement);
          const next = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : at === all.length - 1 ? 0 : at + 1;
          e.preventDefault();
          all[next]!.focus();
        }}
      >
        <h2 class="dialog__title" id="preferences-title">
          Preferences
        </h2>
        <div class="preferences__row">
          <button
            type="button"
            id="preferences-loose"
            class={includeLoose ? 'toggle toggle--on' : 'toggle'}
            role="switch"
            aria-checked={includeLoose}
            aria-label="Scan Downloads, Documents & Desktop"
            onClick={onToggleLoose}
          >
            <span class="toggle__knob" />
          </button>
          <label class="preferences__label" for="preferences-loose">
            Scan Downloads, Documents &amp; Desktop
          </label>
        </div>
        <CustomPathsPanel paths={customPaths} onAdd={onAddFolder} onRemove={onRemoveFolder} />
        <section class="preferences__destination">
          <span class="preferences__heading">Move destination</span>
          {lastMoveDestination === null ? (
            <span class="preferences__hint">None remembered: a move asks where, starting at your home folder</span>
          ) : (
            <div class="preferences__row">
              <span class="preferences__path" title={lastMoveDestination}>
                {shortenHome(lastMoveDestination)}
              </span>
              <button type="button" class="preferences__forget" onClick={onForgetDestination}>
                Forget
              </button>
            </div>
          )}
        </section>
        <div class="dialog__buttons">
          <button type="button" class="preferences__close" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
