import { freedText } from '../lib/figures';
import { moveProgressText } from '../lib/moving';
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
  /** With the "Not used for" filter on: "12.3 GB not used for 3 months" of the rows it shows. */
  unusedText?: string | null;
  onTrash: () => void;
  onMove: () => void;
  onRestore: () => void;
  onDeleteForever: () => void;
  onCancel: () => void;
}

function ProgressLine({ progress, onCancel }: { progress: Progress; onCancel: () => void }) {
  const { label, done, total, cancelling, bytes } = progress;
  // A move finds its models before it knows its bytes.
  const known = total > 0 || !bytes;
  const share = total > 0 ? Math.min(100, (done / total) * 100) : 0;
  // A move stops its copy under way at once; other bulk actions finish their item first.
  const stopping = bytes ? 'Stopping the move…' : 'Stopping after the current item…';
  const figures = bytes
    ? moveProgressText(label, done, total, progress.rate ?? null)
    : `${label}… ${done.toLocaleString('en-US')} of ${total.toLocaleString('en-US')}`;
  return (
    <>
      <div class="footer__progress">
        <span class="footer__progress-text">{cancelling ? stopping : figures}</span>
        <div
          class={known ? 'progress-bar' : 'progress-bar progress-bar--unknown'}
          role="progressbar"
          aria-label={label}
          aria-valuemin={0}
          aria-valuemax={total}
          aria-valuenow={done}
        >
          <div class="progress-bar__fill" style={known ? { width: `${share.toFixed(1)}%` } : undefined} />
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
  const unused = props.unusedText ? (
    <span class="footer__unused" title="What the models the filter shows take">
      {props.unusedText}
    </span>
  ) : null;
  if (progress) {
    return (
      <footer class="footer">
        <ProgressLine progress={progress} onCancel={props.onCancel} />
      </footer>
    );
  }
  if (count === 0) {
    return unused && !trashView ? <footer class="footer footer--unused">{unused}</footer> : null;
  }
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
      {unused}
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
