import type { Problem } from '../lib/problems';

interface Props {
  problems: Problem[];
  onClose: () => void;
}

/** The texts of what the last scan could not read, under the top bar. */
export function ProblemsPanel({ problems, onClose }: Props) {
  return (
    <section class="problems" id="problems-panel" aria-label="Scan problems">
      <div class="problems__header">
        <span class="problems__title">What the last scan could not read</span>
        <button type="button" class="problems__close" aria-label="Close" onClick={onClose}>
          ✕
        </button>
      </div>
      <ul class="problems__list">
        {problems.map((p) => (
          <li key={p.text} class="problems__item">
            <span class="problems__text">{p.text}</span>
            {p.count > 1 && <span class="problems__count">×{p.count}</span>}
          </li>
        ))}
      </ul>
    </section>
  );
}
