import { formatBytes } from '../lib/format';
import { SEGMENTS } from '../lib/sources';
import type { ScanSummary } from '../lib/types';

interface Props {
  summary: ScanSummary;
}

/** One segment's share of the total, as a percentage with one decimal. */
export function segmentWidth(bytes: number, totalBytes: number): string {
  return `${((bytes / (totalBytes || 1)) * 100).toFixed(1)}%`;
}

export function DiskSummary({ summary }: Props) {
  const segments = SEGMENTS.filter((s) => summary[s.field] > 0);
  return (
    <div class="disk-summary">
      <div class="disk-bar">
        {segments.map((s) => (
          <div
            key={s.key}
            class={`disk-bar__seg disk-bar__seg--${s.key}`}
            style={{ width: segmentWidth(summary[s.field], summary.totalBytes) }}
          />
        ))}
      </div>
      <div class="disk-legend">
        {segments.map((s) => (
          <span key={s.key} class={`disk-legend__item disk-legend__item--${s.key}`}>
            <span class={`disk-legend__dot disk-legend__dot--${s.key}`} />
            {s.label}: <strong>{formatBytes(summary[s.field])}</strong>
          </span>
        ))}
      </div>
    </div>
  );
}
