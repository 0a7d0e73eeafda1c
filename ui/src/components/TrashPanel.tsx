import { formatBytes } from '../lib/format';

interface Props {
  count: number;
  diskBytes: number;
  trashWord: string;
  working: boolean;
  onEmpty: () => void;
}

/** Above the Trash view: what it lists, and the button that empties it. */
export function TrashPanel({ count, diskBytes, trashWord, working, onEmpty }: Props) {
  const word = trashWord.toLowerCase();
  return (
    <section class="trash-panel">
      <span class="trash-panel__text">
        What Corvane moved to the {word}: restore it, or delete it for good. Other items in the desktop {word} are not
        touched.
      </span>
      <button type="button" class="trash-panel__empty" disabled={count === 0 || working} onClick={onEmpty}>
        Empty Corvane's {word} items ({formatBytes(diskBytes)} on disk)
      </button>
    </section>
  );
}
