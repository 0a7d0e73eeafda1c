// What the page says around a move to another drive: the question before it,
// and the line that follows its bytes while it runs.

import { diskBytesOf, formatBytes, shortenHome } from './format';

/** A model as the move question names it. */
export interface MovingModel {
  name: string;
  sizeBytes: number;
  diskBytes?: number;
}

/**
 * The question asked before a move: the models (one by name), what they take
 * on disk as the footer shows it, and the destination; then what happens at
 * the old places, which depends on whether links are left there.
 */
export function moveQuestion(
  models: readonly MovingModel[],
  destination: string,
  links: boolean,
): { title: string; message: string; details: string[] } {
  let bytes = 0;
  for (const m of models) bytes += diskBytesOf(m);
  const one = models.length === 1;
  const what = one ? models[0]!.name : `${models.length.toLocaleString('en-US')} models`;
  return {
    title: `Move ${what} (${formatBytes(bytes)}) to ${shortenHome(destination)}?`,
    message: links
      ? 'A link is left at each old place so every tool still finds its files.'
      : one
        ? 'It leaves its old place; a tool that looks for it there will not find it.'
        : 'They leave their old places; a tool that looks for them there will not find them.',
    details: [],
  };
}

/** A time still to go, roughly: "40 s", "3 min", "1 h 5 min". */
export function formatTimeLeft(seconds: number): string {
  const s = Math.max(1, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const minutes = Math.round(s / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${hours} h` : `${hours} h ${rest} min`;
}

/** How fast the bytes go, over the last few seconds; null until it can tell. */
export interface RateMeter {
  /** Takes a report of `done` bytes at `at` milliseconds; the bytes a second, or null. */
  sample: (done: number, at: number) => number | null;
}

/** Measures over a window this long, so that a slow start or a pause fades out. */
const RATE_WINDOW_MS = 10_000;
/** Below this a rate is guesswork (the first report may come right at the start). */
const RATE_MIN_SPAN_MS = 1_000;

export function createRateMeter(): RateMeter {
  let samples: { at: number; done: number }[] = [];
  return {
    sample(done, at) {
      // Fewer bytes than before is a new stretch of work: start measuring again.
      const last = samples[samples.length - 1];
      if (last && done < last.done) samples = [];
      samples.push({ at, done });
      while (samples.length > 2 && at - samples[1]!.at >= RATE_WINDOW_MS) samples.shift();
      const first = samples[0]!;
      const span = at - first.at;
      if (span < RATE_MIN_SPAN_MS) return null;
      return ((done - first.done) * 1000) / span;
    },
  };
}

/**
 * The progress line of a move: "Moving llama3:8b… 1.20 GB of 4.70 GB ·
 * 85.0 MB/s · about 40 s left"; the rate and time left once known, the
 * figures once the move has its total (before, it is still finding the models).
 */
export function moveProgressText(label: string, done: number, total: number, rate: number | null): string {
  if (total <= 0) return `${label}…`;
  const parts = [`${label}… ${formatBytes(Math.min(done, total))} of ${formatBytes(total)}`];
  if (rate !== null && rate > 0) {
    parts.push(`${formatBytes(Math.round(rate))}/s`);
    if (done < total) parts.push(`about ${formatTimeLeft((total - done) / rate)} left`);
  }
  return parts.join(' · ');
}
