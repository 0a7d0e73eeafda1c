import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { formatBytes } from '../lib/format';
import { colourValue, SEGMENTS, type SegmentKey, segmentBytes, tabColour } from '../lib/sources';
import type { ScanSummary } from '../lib/types';

interface Props {
  summary: ScanSummary;
  /** Changes with every new scan. */
  scanSeq: number;
  /** The legend shows one line until opened (a short or narrow window). */
  folded?: boolean;
  /** Opens "Free up space…"; no button without it. */
  onFreeUp?: () => void;
  /** A bulk action is under way. */
  working?: boolean;
}

/** One segment's share of the total, as a percentage with one decimal. */
export function segmentWidth(bytes: number, totalBytes: number): string {
  return `${((bytes / (totalBytes || 1)) * 100).toFixed(1)}%`;
}

// A segment takes the colour of the stores its tab shows.
function colourStyle(key: SegmentKey): Record<string, string> {
  const colour = tabColour(key);
  return colour === null ? {} : { '--store-colour': colourValue(colour) };
}

export function DiskSummary({ summary, scanSeq, folded = false, onFreeUp, working = false }: Props) {
  const segments = SEGMENTS.filter((s) => segmentBytes(summary, s) > 0);
  const legendRef = useRef<HTMLDivElement>(null);
  const heldRef = useRef({ height: 0, seq: '' });
  const [open, setOpen] = useState(false);
  const oneLine = folded && !open;

  // The legend never gets shorter while the user works through one scan's
  // rows: a legend going from two lines to one would pull the whole table up
  // under the pointer. A new scan, a new window width, or the user folding
  // or opening it measures it afresh.
  useLayoutEffect(() => {
    const el = legendRef.current;
    if (!el) return;
    const seq = `${scanSeq}|${folded}|${open}`;
    if (heldRef.current.seq !== seq) {
      heldRef.current = { height: 0, seq };
      el.style.minHeight = '';
    }
    const height = el.offsetHeight;
    if (height > heldRef.current.height) heldRef.current.height = height;
    if (heldRef.current.height > 0) el.style.minHeight = `${heldRef.current.height}px`;
  });

  useEffect(() => {
    const reset = () => {
      const el = legendRef.current;
      if (!el) return;
      el.style.minHeight = '';
      heldRef.current.height = el.offsetHeight;
      el.style.minHeight = `${heldRef.current.height}px`;
    };
    window.addEventListener('resize', reset);
    return () => window.removeEventListener('resize', reset);
  }, []);

  return (
    <div class="disk-summary">
      <div class="disk-bar">
        {segments.map((s) => (
          <div
            key={s.key}
            class={`disk-bar__seg disk-bar__seg--${s.key}`}
            style={{ width: segmentWidth(segmentBytes(summary, s), summary.totalBytes), ...colourStyle(s.key) }}
          />
        ))}
      </div>
      <div class={oneLine ? 'disk-legend disk-legend--folded' : 'disk-legend'} ref={legendRef}>
        <div class="disk-legend__items" id="disk-legend-items">
          {segments.map((s) => (
            <span
              key={s.key}
              class={`disk-legend__item disk-legend__item--${s.key}`}
              title={`${s.label}: ${formatBytes(segmentBytes(summary, s))}`}
            >
              <span class={`disk-legend__dot disk-legend__dot--${s.key}`} style={colourStyle(s.key)} />
              {s.label}: <strong>{formatBytes(segmentBytes(summary, s))}</strong>
            </span>
          ))}
        </div>
        {folded && (
          <button
            type="button"
            class="disk-legend__more"
            aria-expanded={open}
            aria-controls="disk-legend-items"
            onClick={() => setOpen((o) => !o)}
          >
            {open ? 'Less' : 'More'}
          </button>
        )}
        {onFreeUp && (
          <button
            type="button"
            class="disk-legend__free"
            title="Move the least-used models to another drive, or to the trash, to keep this disk under a budget"
            disabled={working}
            onClick={onFreeUp}
          >
            Free up space…
          </button>
        )}
      </div>
    </div>
  );
}
