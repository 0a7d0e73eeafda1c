import { useEffect, useState } from 'preact/hooks';
import { formatBytes, scannedAgo } from '../lib/format';
import { problemsLabel, type Problem } from '../lib/problems';
import { SITE_HOST, SITE_URL } from '../lib/settings';

interface Props {
  totalBytes: number;
  /** What deleting everything frees on disk, when known; shown in place of totalBytes. */
  recoverBytes?: number;
  scanning: boolean;
  /** A scan the page started itself is under way. */
  refreshing: boolean;
  error: string | null;
  problems: Problem[];
  problemsOpen: boolean;
  includeLoose: boolean;
  hasModels: boolean;
  /** When the list shown was made (seconds since the epoch); null before any scan. */
  scannedAt?: number | null;
  /** What Corvane has freed so far; null when not known. */
  freedBytes?: number | null;
  onScan: () => void;
  onExport: () => void;
  onToggleLoose: () => void;
  onToggleProblems: () => void;
}

export const LOOSE_SWITCH_ID = 'loose-switch';

/** How long ago the list was made, said again each minute. */
function ScannedMark({ at }: { at: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);
  return (
    <span class="topbar__scanned" title={new Date(at * 1000).toLocaleString()}>
      {scannedAgo(at, now)}
    </span>
  );
}

function recoverTitle(totalBytes: number, recoverBytes: number): string {
  const head = `You can recover up to ${formatBytes(recoverBytes)}`;
  return recoverBytes === totalBytes ? head : `${head} on disk; the files hold ${formatBytes(totalBytes)}`;
}

export function TopBar({
  totalBytes,
  recoverBytes = totalBytes,
  scanning,
  refreshing,
  error,
  problems,
  problemsOpen,
  includeLoose,
  hasModels,
  scannedAt = null,
  freedBytes = null,
  onScan,
  onExport,
  onToggleLoose,
  onToggleProblems,
}: Props) {
  const busy = scanning || refreshing;
  return (
    <header class="topbar">
      {totalBytes > 0 ? (
        <span class="topbar__total" title={recoverTitle(totalBytes, recoverBytes)}>
          You can recover up to <strong>{formatBytes(recoverBytes)}</strong>
        </span>
      ) : scannedAt === null ? (
        <span class="topbar__hint">Click Scan to find local AI models</span>
      ) : null}
      {scannedAt !== null && <ScannedMark at={scannedAt} />}
      {freedBytes !== null && freedBytes > 0 && (
        <span class="topbar__freed" title="Models in the trash and models moved to another drive">
          Corvane has freed <strong>{formatBytes(freedBytes)}</strong>
        </span>
      )}
      <a class="topbar__site" href={SITE_URL} rel="noopener noreferrer">
        {SITE_HOST}
      </a>
      <span class="topbar__spacer" />
      {error ? (
        <span class="topbar__error" title={error}>
          {error}
        </span>
      ) : null}
      {problems.length > 0 && (
        <button
          type="button"
          class={problemsOpen ? 'topbar__problems topbar__problems--open' : 'topbar__problems'}
          aria-expanded={problemsOpen}
          aria-controls="problems-panel"
          title="What the last scan could not read"
          onClick={onToggleProblems}
        >
          ⚠ {problemsLabel(problems)}
        </button>
      )}
      <div class="topbar__toggle">
        <button
          type="button"
          id={LOOSE_SWITCH_ID}
          class={includeLoose ? 'toggle toggle--on' : 'toggle'}
          role="switch"
          aria-checked={includeLoose}
          aria-label="Scan Downloads, Documents & Desktop"
          onClick={onToggleLoose}
        >
          <span class="toggle__knob" />
        </button>
        <label class="topbar__toggle-label" for={LOOSE_SWITCH_ID} title="Scan Downloads, Documents & Desktop">
          Scan Downloads, Documents &amp; Desktop
        </label>
      </div>
      {hasModels && (
        <button type="button" class="topbar__export-btn" onClick={onExport}>
          Export Report
        </button>
      )}
      <button type="button" class="topbar__scan-btn" disabled={busy} onClick={onScan}>
        {busy ? 'Scanning…' : 'Scan'}
      </button>
    </header>
  );
}
