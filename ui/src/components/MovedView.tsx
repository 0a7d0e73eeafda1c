import { formatBytes, formatDateOf } from '../lib/format';
import type { MovedRow } from '../lib/moved';
import { sourceLabel } from '../lib/sources';

interface Props {
  rows: MovedRow[];
  pendingIds: ReadonlySet<string>;
  onMoveBack: (entryId: string) => void;
}

/** The Moved view: each model Corvane moved, where it is now, and the button that brings it back. */
export function MovedView({ rows, pendingIds, onMoveBack }: Props) {
  return (
    <>
      <section class="trash-panel">
        <span class="trash-panel__text">
          What Corvane moved to another folder: move it back to where it was. A model is only moved back while its copy
          and the link left in its place are as Corvane left them.
        </span>
      </section>
      <div class="table-wrap moved-list">
        {rows.length === 0 ? (
          <div class="table-empty">
            <span class="table-empty__text">No moved models match the filter</span>
          </div>
        ) : (
          <ul class="moved-list__items">
            {rows.map((r) => (
              <li key={r.id} class="moved-item" data-entry={r.id}>
                <div class="moved-item__main">
                  <span class="cell-name__text" title={r.name}>
                    {r.name}
                  </span>
                  <div class="cell-name__path" title={r.newPlace}>
                    Now at {r.newPlace}
                  </div>
                  <div class="cell-name__path" title={r.oldPlace}>
                    From {r.oldPlace}
                  </div>
                </div>
                <span class="moved-item__meta">{sourceLabel(r.source)}</span>
                <span class="moved-item__meta">{formatBytes(r.sizeBytes)}</span>
                <span class="moved-item__meta">{formatDateOf(r.movedAt)}</span>
                <button
                  type="button"
                  class="action-btn action-btn--restore"
                  disabled={pendingIds.has(`moved:${r.id}`)}
                  onClick={() => onMoveBack(r.id)}
                >
                  Move back
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </>
  );
}
