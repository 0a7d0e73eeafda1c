import { freedText } from '../lib/figures';
import type { Progress } from '../state/types';

interface Props {
  count: number;
  /** What acting on the selection frees: the same figure its confirmation gives. */
  bytes: number;
  /** Whether `bytes` is an on-disk figure. */
  onDisk: boolean;
  working: boolean;
  progress: Progress | null;
  trashWord: string;
  /** The Trash view's footer: its selection is of trash entries. */
  trashView: boolean;
  onTrash: () => void;
  onMove: () => void;
  onRestore: () => void;
  onDeleteForever: () => void;
  onCancel: () => void;
}

function ProgressLine({ progress, onCancel }: { progress: Progress; onCancel: () => void }) {
  const { label, done, total, cancelling } = progress;
  const share = total > 0 ? Math.min(100, (done / total) * 100) : 0;
  return (
    <>
      <div class="footer__progress">
        <span class="footer__progress-text">
          {cancelling
            ? 'Stopping after the current item…'
            : `${label}… ${done.toLocaleString('en-US')} of ${total.toLocaleString('en-US')}`}
        </span>
        <div
          class="progress-bar"
          role="progressbar"
          aria-label={label}
          aria-valuemin={0}
          aria-valuemax={total}
          aria-valuenow={done}
        >
          <div class="progress-bar__fill" style={{ width: `${share.toFixed(1)}%` }} />
        </div>
      </div>
      <button type="button" class="footer__cancel-btn" disabled={cancelling} onClick={onCancel}>
        Cancel
      </button>
    </>
  );
}

export function Footer(props: Props) {
  const { count, bytes, onDisk, working, progress, trashWord, trashView, onTrash, onMove, onRestore, onDeleteForever } =
    props;
  if (progress) {
    return (
      <footer class="footer">
        <ProgressLine progress={progress} onCancel={props.onCancel} />
      </footer>
    );
  }
  if (count === 0) return null;
  const figure = freedText({ bytes, onDisk });
  const title = onDisk ? 'What deleting the selection frees on disk' : 'What the selected files hold';
  if (trashView) {
    return (
      <footer class="footer">
        <span class="footer__info" title={title}>
          <strong>{count}</strong> item{count === 1 ? '' : 's'} selected · <strong>{figure}</strong>
        </span>
        <button type="button" class="footer__restore-btn" disabled={working} onClick={onRestore}>
          Restore
        </button>
        <button
          type="button"
          class="footer__trash-btn footer__forever-btn"
          disabled={working}
          onClick={onDeleteForever}
        >
          Delete Forever
        </button>
      </footer>
    );
  }
  return (
    <footer class="footer">
      <span class="footer__info" title={title}>
        <strong>{count}</strong> model{count === 1 ? '' : 's'} selected · <strong>{figure}</strong>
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
