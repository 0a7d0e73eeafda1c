import {
  bannerText,
  copyLine,
  currentName,
  groupName,
  groupNotes,
  hashingText,
  type DuplicateGroup,
  type DuplicatesSummary,
} from '../lib/duplicates';
import { formatBytes } from '../lib/format';
import type { HashProgress } from '../state/types';

/** A bar for figures whose end is known; an unknown end (total 0) shows a moving bar. */
function Bar({ label, done, total }: { label: string; done: number; total: number }) {
  const share = total > 0 ? Math.min(100, (done / total) * 100) : 0;
  return (
    <div
      class={total > 0 ? 'progress-bar' : 'progress-bar progress-bar--unknown'}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      {...(total > 0 ? { 'aria-valuemax': total, 'aria-valuenow': done } : {})}
    >
      <div class="progress-bar__fill" style={total > 0 ? { width: `${share.toFixed(1)}%` } : undefined} />
    </div>
  );
}

/** A scan that takes a while: the folders walked so far and where. */
export function ScanProgressLine({ text }: { text: string }) {
  return (
    <div class="scan-progress">
      <span class="scan-progress__text">{text}</span>
      <Bar label="Scanning" done={0} total={0} />
    </div>
  );
}

interface BannerProps {
  summary: DuplicatesSummary;
  hashing: HashProgress | null;
  open: boolean;
  /** One low line (a short or narrow window); its button opens the list. */
  folded?: boolean;
  onToggle: () => void;
  onCancel: () => void;
}

/** Above the table: the hashing under way, or the identical files found, with the button that lists them. */
export function DuplicatesBanner({ summary, hashing, open, folded = false, onToggle, onCancel }: BannerProps) {
  const fold = folded ? ' dup-banner--folded' : '';
  if (hashing) {
    const name = currentName(hashing.current);
    return (
      <section class={`dup-banner dup-banner--working${fold}`}>
        <div class="dup-banner__progress">
          <span class="dup-banner__text" title={hashing.current ?? undefined}>
            {hashing.cancelling
              ? 'Stopping after the current file…'
              : hashingText(hashing.label, hashing.done, hashing.total)}
            {name && !hashing.cancelling ? <span class="dup-banner__file"> · {name}</span> : null}
          </span>
          <Bar label={hashing.label} done={hashing.done} total={hashing.total} />
        </div>
        <button type="button" class="footer__cancel-btn" disabled={hashing.cancelling} onClick={onCancel}>
          Cancel
        </button>
      </section>
    );
  }
  if (summary.groups === 0) return null;
  return (
    <section class={`dup-banner${fold}`}>
      <span class="dup-banner__text">
        <strong>{bannerText(summary)}</strong> · linking the copies frees {formatBytes(summary.reclaimableBytes)}
      </span>
      <button
        type="button"
        class="dup-banner__open"
        aria-expanded={open}
        aria-controls="duplicates-panel"
        onClick={onToggle}
      >
        {open ? 'Hide' : 'Show…'}
      </button>
    </section>
  );
}

interface PanelProps {
  groups: DuplicateGroup[];
  reclaimableBytes: number;
  working: boolean;
  pendingIds: ReadonlySet<string>;
  onLink: (sha256: string) => void;
  onLinkAll: () => void;
  onClose: () => void;
}

/** The identical files, each with its copies, and the buttons that link them. */
export function DuplicatesPanel({
  groups,
  reclaimableBytes,
  working,
  pendingIds,
  onLink,
  onLinkAll,
  onClose,
}: PanelProps) {
  const linkable = groups.filter((g) => !g.alreadyLinked && g.reclaimableBytes > 0).length;
  return (
    <section class="dup-panel" id="duplicates-panel">
      <div class="dup-panel__head">
        <span class="trash-panel__text">
          The same file kept by several tools. Linking keeps one copy on disk and leaves a link to it at every other
          place, so each tool still finds its file; nothing is deleted.
        </span>
        {linkable > 1 && (
          <button type="button" class="dup-panel__link-all" disabled={working} onClick={onLinkAll}>
            Link all copies ({formatBytes(reclaimableBytes)})
          </button>
        )}
        <button type="button" class="dup-panel__close" aria-label="Close" onClick={onClose}>
          ✕
        </button>
      </div>
      <ul class="dup-panel__groups">
        {groups.map((g) => (
          <li key={g.sha256} class="dup-group" data-sha256={g.sha256}>
            <div class="dup-group__main">
              <div class="dup-group__line">
                <span class="cell-name__text" title={g.sha256}>
                  {groupName(g)}
                </span>
                <span class="dup-group__meta">
                  {g.copies.length} copies of {formatBytes(g.sizeBytes)}
                </span>
              </div>
              {g.copies.map((c) => (
                <div key={c.path} class="cell-name__path" title={c.path}>
                  {copyLine(c)}
                </div>
              ))}
              {groupNotes(g).map((note) => (
                <div key={note} class="dup-group__note">
                  {note}
                </div>
              ))}
            </div>
            {g.alreadyLinked || g.reclaimableBytes <= 0 ? (
              <span class="dup-group__win">Nothing to win</span>
            ) : (
              <>
                <span class="dup-group__win">Frees {formatBytes(g.reclaimableBytes)}</span>
                <button
                  type="button"
                  class="action-btn action-btn--prune"
                  disabled={working || pendingIds.has(`dup:${g.sha256}`)}
                  onClick={() => onLink(g.sha256)}
                >
                  Link copies
                </button>
              </>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
