import { diskDiffers } from './figures';
import { formatAge, formatBytes, formatDateOf, formatLongDate, shortenHome } from './format';
import { lastUsedText, neverRead, unusedBytes, unusedLabel, lastReadKnown } from './lastUsed';
import { segmentBytes, sourceLabel } from './sources';
import { countByTab, sortRows } from './rows';
import type { DisplayRow, ScanSummary, TabKey, TrashEntry } from './types';

// The report's own source table; its last labels differ from the tabs'.
const REPORT_SOURCES: readonly { label: string; key: Exclude<TabKey, 'all'> }[] = [
  { label: 'Ollama', key: 'ollama' },
  { label: 'LM Studio', key: 'lmstudio' },
  { label: 'HuggingFace', key: 'huggingface' },
  { label: 'ComfyUI', key: 'comfyui' },
  { label: 'Whisper', key: 'whisper' },
  { label: 'AI Caches', key: 'coding' },
  { label: 'Loose Files', key: 'loose' },
  { label: 'Custom Folders', key: 'custom' },
  { label: 'Other Tools', key: 'others' },
  { label: 'Environments & Caches', key: 'envs' },
];

export const REPORT_MARKS_LEGEND = 'Marks: ⚠ DUP — the same content as another model in this list; 🔴 — 10 GB or more.';

export interface ReportInput {
  /** Every row of the last scan (no tab, no filter, no trash rows), in scan order. */
  rows: readonly DisplayRow[];
  summary: ScanSummary;
  now: Date;
  nowMs?: number;
  site: string;
  /** Corvane's trash entries, listed in a section of their own when there are any. */
  trashEntries?: readonly TrashEntry[];
  /** The scan's error texts, listed when there are any. */
  errors?: readonly string[];
  trashWord?: string;
}

const LINE_BREAK = /\r\n|\r|\n/g;

/**
 * Text for a table cell: a vertical bar would end the cell, a line break the
 * row, and a backquote would start code, so each is escaped or replaced
 * (a line break shows as ␤).
 */
export function escapeCell(text: string): string {
  return text.replace(/\\/g, '\\\\').replace(LINE_BREAK, '␤').replace(/\|/g, '\\|').replace(/`/g, '\\`');
}

/**
 * Text as inline code inside a table cell: the fence is one backquote longer
 * than the longest run inside; vertical bars are escaped (tables split cells
 * before they read code) and line breaks shown as ␤.
 */
export function codeCell(text: string): string {
  const flat = text.replace(LINE_BREAK, '␤').replace(/\|/g, '\\|');
  let longest = 0;
  for (const run of flat.match(/`+/g) ?? []) longest = Math.max(longest, run.length);
  const fence = '`'.repeat(longest + 1);
  const pad = flat.startsWith('`') || flat.endsWith('`') ? ' ' : '';
  return `${fence}${pad}${flat}${pad}${fence}`;
}

/** An age as shown in the table, with the date it stands for so it never goes stale. */
export function ageWithDate(seconds: number | null | undefined, nowMs: number): string {
  const age = formatAge(seconds, nowMs);
  const date = formatDateOf(seconds);
  return date === '' ? age : `${age} (${date})`;
}

/** The span of the report's "Not used for" total. */
export const REPORT_UNUSED_MONTHS = 3;

/** When a model was last read, as the table says it, with the date it stands for. */
export function usedWithDate(row: Pick<DisplayRow, 'lastUsed' | 'lastModified'>, nowMs: number): string {
  const text = lastUsedText(row, nowMs);
  return lastReadKnown(row) && !neverRead(row) ? `${text} (${formatDateOf(row.lastUsed)})` : text;
}

/** The Markdown report; lines joined without a final line feed. */
export function buildReport({
  rows,
  summary,
  now,
  nowMs = now.getTime(),
  site,
  trashEntries = [],
  errors = [],
  trashWord = 'Trash',
}: ReportInput): string {
  const counts = countByTab(rows);
  // The on-disk column only when it tells something the size does not.
  const withDisk = rows.some((r) => diskDiffers(r.sizeBytes, r.diskBytes));
  const lines: string[] = [
    '# Corvane — Model Report',
    `**Generated:** ${formatLongDate(now)}  `,
    `**Total storage:** ${formatBytes(summary.totalBytes)} across ${rows.length} models  `,
    `**${unusedLabel(REPORT_UNUSED_MONTHS)}:** ${formatBytes(unusedBytes(rows, REPORT_UNUSED_MONTHS, nowMs))}`,
    '',
    '---',
    '',
    '## Storage by Source',
    '',
    '| Source | Models | Size |',
    '|--------|--------|------|',
  ];
  for (const s of REPORT_SOURCES) {
    const count = counts[s.key];
    if (count > 0) lines.push(`| ${s.label} | ${count} | ${formatBytes(segmentBytes(summary, s))} |`);
  }
  lines.push(
    '',
    '---',
    '',
    '## All Models',
    '',
    REPORT_MARKS_LEGEND,
    '',
    ...(withDisk
      ? [
          '| Name | Source | Size | On disk | Modified | Last used | Path |',
          '|------|--------|------|---------|----------|-----------|------|',
        ]
      : [
          '| Name | Source | Size | Modified | Last used | Path |',
          '|------|--------|------|----------|-----------|------|',
        ]),
  );
  for (const r of sortRows(rows, 'sizeBytes', 'desc')) {
    const dup = r.isDuplicate ? ' ⚠ DUP' : '';
    const large = r.isLarge ? ' 🔴' : '';
    const disk = withDisk ? `${typeof r.diskBytes === 'number' ? formatBytes(r.diskBytes) : '—'} | ` : '';
    lines.push(
      `| ${escapeCell(r.name)}${dup}${large} | ${escapeCell(sourceLabel(r.source))} | ${formatBytes(r.sizeBytes)} | ` +
        `${disk}${ageWithDate(r.lastModified, nowMs)} | ${usedWithDate(r, nowMs)} | ` +
        `${codeCell(shortenHome(r.primaryPath))} |`,
    );
  }
  if (trashEntries.length > 0) {
    lines.push(
      '',
      '---',
      '',
      `## In Corvane's ${trashWord}`,
      '',
      '| Name | Source | Size | Trashed | Was |',
      '|------|--------|------|---------|-----|',
    );
    for (const e of trashEntries) {
      const was = e.originalPaths[0];
      lines.push(
        `| ${escapeCell(e.modelName)} | ${escapeCell(sourceLabel(e.source ?? 'Loose'))} | ${formatBytes(e.sizeBytes)} | ` +
          `${ageWithDate(e.trashedAt, nowMs)} | ${was === undefined ? 'unknown' : codeCell(shortenHome(was))} |`,
      );
    }
  }
  if (errors.length > 0) {
    lines.push('', '---', '', '## Scan Errors', '');
    for (const e of errors) lines.push(`- ${e.replace(LINE_BREAK, '␤')}`);
  }
  lines.push('', '---', `*Generated by [Corvane](${site})*`);
  return lines.join('\n');
}
