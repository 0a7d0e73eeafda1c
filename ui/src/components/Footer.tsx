import { formatBytes } from '../lib/format';

interface Props {
  count: number;
  bytes: number;
  working: boolean;
  trashWord: string;
  onTrash: () => void;
  onMove: () => void;
}

export function Footer({ count, bytes, working, trashWord, onTrash, onMove }: Props) {
  if (count === 0) return null;
  return (
    <footer class="footer">
      <span class="footer__info">
        <strong>{count}</strong> model{count === 1 ? '' : 's'} selected · <strong>{formatBytes(bytes)}</strong>
      </span>
      <button
        type="button"
        class="footer__move-btn"
        title="Move selected models to an external drive (symlink left in place)"
        disabled={working}
        onClick={onMove}
      >
        Move to Drive→
      </button>
      <button type="button" class="footer__trash-btn" disabled={working} onClick={onTrash}>
        {working ? 'Working…' : `Move to ${trashWord}`}
      </button>
    </footer>
  );
}
