import { formatBytes } from '../lib/format';
import { SITE_HOST, SITE_URL } from '../lib/settings';

interface Props {
  totalBytes: number;
  scanning: boolean;
  error: string | null;
  includeLoose: boolean;
  hasModels: boolean;
  onScan: () => void;
  onExport: () => void;
  onToggleLoose: () => void;
}

export function TopBar({
  totalBytes,
  scanning,
  error,
  includeLoose,
  hasModels,
  onScan,
  onExport,
  onToggleLoose,
}: Props) {
  return (
    <header class="topbar">
      {totalBytes > 0 ? (
        <span class="topbar__total">
          You can recover up to <strong>{formatBytes(totalBytes)}</strong>
        </span>
      ) : (
        <span class="topbar__hint">Click Scan to find local AI models</span>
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
      <div class="topbar__toggle">
        <button
          type="button"
          class={includeLoose ? 'toggle toggle--on' : 'toggle'}
          role="switch"
          aria-checked={includeLoose}
          aria-label="Scan Downloads, Documents & Desktop"
          onClick={onToggleLoose}
        >
          <span class="toggle__knob" />
        </button>
        <span class="topbar__toggle-label">Scan Downloads, Documents &amp; Desktop</span>
      </div>
      {hasModels && (
        <button type="button" class="topbar__export-btn" onClick={onExport}>
          Export Report
        </button>
      )}
      <button type="button" class="topbar__scan-btn" disabled={scanning} onClick={onScan}>
        {scanning ? 'Scanning…' : 'Scan'}
      </button>
    </header>
  );
}
