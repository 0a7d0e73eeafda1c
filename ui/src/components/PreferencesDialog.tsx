import { shortenHome } from '../lib/format';
import { CustomPathsPanel } from './CustomPathsPanel';
import { ModalFrame } from './ModalFrame';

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
  return (
    <ModalFrame kind="preferences-dialog" labelledBy="preferences-title" onClose={onClose}>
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
    </ModalFrame>
  );
}
