import { freedText, type Freed } from '../lib/figures';

interface Props {
  count: number;
  /** What emptying it frees. */
  freed: Freed;
  trashWord: string;
  working: boolean;
  onEmpty: () => void;
  /** Why the restore log could not be read, when it could not. */
  logError?: string | null;
  onSetAsideLog?: () => void;
}

/** Above the Trash view: what it lists, and the button that empties it. */
export function TrashPanel({ count, freed, trashWord, working, onEmpty, logError, onSetAsideLog }: Props) {
  const word = trashWord.toLowerCase();
  if (logError) {
    return (
      <section class="trash-panel trash-panel--error" role="alert">
        <span class="trash-panel__text">{logError}</span>
        <button type="button" class="trash-panel__aside" disabled={working} onClick={onSetAsideLog}>
          Keep it aside and start a new log
        </button>
      </section>
    );
  }
  return (
    <section class="trash-panel">
      <span class="trash-panel__text">
        What Corvane moved to the {word}: restore it, or delete it for good. Other items in the desktop {word} are not
        touched.
      </span>
      <button type="button" class="trash-panel__empty" disabled={count === 0 || working} onClick={onEmpty}>
        Empty Corvane's {word} items ({freedText(freed)})
      </button>
    </section>
  );
}
