import { useState } from 'preact/hooks';
import type { UpdateInfo } from '../lib/types';

interface Props {
  update: UpdateInfo;
}

// The address comes from a downloaded manifest; only an https address is
// made into a link, so a bad manifest cannot turn the link into script.
function safeDownloadUrl(url: unknown): string | null {
  return typeof url === 'string' && url.startsWith('https://') ? url : null;
}

export function UpdateBanner({ update }: Props) {
  const [dismissed, setDismissed] = useState(false);
  if (dismissed) return null;
  const href = safeDownloadUrl(update.download_url);
  const notes = typeof update.notes === 'string' ? update.notes : '';
  return (
    <div class="update-banner" role="status">
      <span class="update-banner__text">
        Version <strong>{update.version}</strong> is available
        {notes !== '' ? ` — ${notes}` : ''}
      </span>
      {href !== null && (
        <a class="update-banner__download" href={href} rel="noopener noreferrer">
          Download ↗
        </a>
      )}
      <button type="button" class="update-banner__dismiss" aria-label="Dismiss" onClick={() => setDismissed(true)}>
        ✕
      </button>
    </div>
  );
}
