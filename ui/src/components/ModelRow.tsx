import { formatAge, formatBytes, shortenHome } from '../lib/format';
import type { PlatformWords } from '../lib/platform';
import { sourceKey, sourceLabel } from '../lib/sources';
import type { DisplayRow } from '../lib/types';
import { Checkbox } from './Checkbox';
import { pure } from './pure';

export interface RowHandlers {
  toggleOne: (id: string) => void;
  trashOne: (row: DisplayRow) => void;
  moveOne: (row: DisplayRow) => void;
  restore: (entryId: string) => void;
  deleteForever: (entryId: string) => void;
  reveal: (path: string) => void;
}

interface Props {
  row: DisplayRow;
  selected: boolean;
  words: PlatformWords;
  handlers: RowHandlers;
}

function sourceDotClass(source: string): string {
  const key = sourceKey(source);
  return key === null ? 'source-dot' : `source-dot source-dot--${key}`;
}

function riskClass(risk: string): string {
  if (risk === 'Safe') return 'badge badge--safe';
  if (risk === 'Risky') return 'badge badge--risky';
  return 'badge badge--unknown';
}

type CellProps = Omit<Props, 'selected'>;

// Every cell but the checkbox. Kept apart from the row so that selecting
// rows (select-all touches every one) only redraws the row class and its box.
function RowCellsView({ row, words, handlers }: CellProps) {
  const entryId = row.trashEntryId ?? '';
  return (
    <>
      <td class="cell-name">
        <div class="cell-name__line">
          <span class="cell-name__text" title={row.name}>
            {row.name}
          </span>
          {row.isLarge && <span class="badge badge--large">⚠ 10GB+</span>}
          {row.quantization && <span class="cell-name__quant">{row.quantization}</span>}
          {row.isDuplicate && <span class="badge badge--dup">DUP</span>}
        </div>
        {row.description ? (
          <div class="cell-name__desc">{shortenHome(row.description)}</div>
        ) : (
          <div class="cell-name__path" title={row.primaryPath}>
            {shortenHome(row.primaryPath)}
          </div>
        )}
      </td>
      <td class="col-source">
        <span class={sourceDotClass(row.source)} />
        {sourceLabel(row.source)}
      </td>
      <td class="col-size">{formatBytes(row.sizeBytes)}</td>
      <td class="col-date">{formatAge(row.lastModified)}</td>
      <td class="col-status">
        {row.inTrash ? (
          <span class="badge badge--risky">In {words.trashWord}</span>
        ) : (
          <span class={riskClass(row.deleteRisk)}>{row.deleteRisk}</span>
        )}
      </td>
      <td class="col-actions">
        {row.inTrash ? (
          <>
            <button type="button" class="action-btn action-btn--restore" onClick={() => handlers.restore(entryId)}>
              Restore
            </button>
            <button type="button" class="action-btn action-btn--trash" onClick={() => handlers.deleteForever(entryId)}>
              Forever
            </button>
          </>
        ) : (
          <>
            <button
              type="button"
              class="action-btn"
              title={words.revealTooltip}
              onClick={() => handlers.reveal(row.primaryPath)}
            >
              Show
            </button>
            <button
              type="button"
              class="action-btn action-btn--move"
              title="Move to external drive"
              onClick={() => handlers.moveOne(row)}
            >
              Move
            </button>
            <button
              type="button"
              class="action-btn action-btn--trash"
              title={`Move to ${words.trashWord}`}
              onClick={() => handlers.trashOne(row)}
            >
              {words.rowTrashButton}
            </button>
          </>
        )}
      </td>
    </>
  );
}

const RowCells = pure(RowCellsView, 'RowCells');

function ModelRowView({ row, selected, words, handlers }: Props) {
  let cls = 'row';
  if (selected) cls += ' row--selected';
  if (row.inTrash) cls += ' row--in-trash';
  return (
    <tr class={cls} data-id={row.id}>
      <td class="col-check">
        {!row.inTrash && (
          <Checkbox checked={selected} label={`Select ${row.name}`} onToggle={() => handlers.toggleOne(row.id)} />
        )}
      </td>
      <RowCells row={row} words={words} handlers={handlers} />
    </tr>
  );
}

export const ModelRow = pure(ModelRowView, 'ModelRow');
