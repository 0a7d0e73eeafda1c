import { sizeNote } from '../lib/figures';
import { formatAge, formatBytes, formatDateOf, shortenHome } from '../lib/format';
import { lastUsedText, lastUsedTitle, usedByText, lastReadKnown } from '../lib/lastUsed';
import type { PlatformWords } from '../lib/platform';
import { colourValue, sourceColour, sourceLabel } from '../lib/sources';
import type { DisplayRow } from '../lib/types';
import { wasteText, type WasteSummary } from '../lib/waste';
import { Checkbox } from './Checkbox';
import { pure } from './pure';

export interface RowHandlers {
  toggleOne: (id: string) => void;
  toggleTrashOne: (entryId: string) => void;
  trashOne: (row: DisplayRow) => void;
  moveOne: (row: DisplayRow) => void;
  restore: (entryId: string) => void;
  deleteForever: (entryId: string) => void;
  reveal: (path: string) => void;
  /** Lists the row's store waste and asks before moving it to the trash. */
  pruneWaste?: (row: DisplayRow) => void;
  /** Keeps the row on this disk (pinned), or lets a budget move it again. */
  setPinned?: (rows: DisplayRow[], pinned: boolean) => void;
}

/** The pin's tooltip and spoken label. */
export const PIN_LABEL = 'Kept on this disk (pinned): a budget never moves it';

/** Which of a row's buttons waits for its second click. */
export type ArmedButton = 'trash' | 'forever' | null;

interface Props {
  row: DisplayRow;
  selected: boolean;
  /** Trash rows get a box of their own in the Trash view only. */
  checkable: boolean;
  /** The row holds the table's one Tab stop. */
  stop?: boolean;
  armed: ArmedButton;
  words: PlatformWords;
  handlers: RowHandlers;
  /** What the row's store wastes inside itself, if anything. */
  waste?: WasteSummary | undefined;
  /** The actions fold into one "⋯" button that opens a menu of them (a narrow window). */
  folded?: boolean;
  /** The menu of this row's "⋯" button is open. */
  menuOpen?: boolean;
  onMenu?: (row: DisplayRow, from: HTMLElement) => void;
  /** Kept on this disk: a budget's plan never picks it. */
  pinned?: boolean;
}

// The dot takes its store's colour; a source the page was not told of has none.
function sourceDotStyle(source: string): Record<string, string> | undefined {
  const colour = sourceColour(source);
  return colour === null ? undefined : { '--store-colour': colourValue(colour) };
}

function riskClass(risk: string): string {
  if (risk === 'Safe') return 'badge badge--safe';
  if (risk === 'Risky') return 'badge badge--risky';
  return 'badge badge--unknown';
}

/** The name's tooltip: the whole name, where the model is, and what uses it. */
export function nameTooltip(row: DisplayRow): string {
  const lines = [row.name];
  if (row.primaryPath) lines.push(row.primaryPath);
  const users = usedByText(row.usedBy);
  if (users) lines.push(users);
  return lines.join('\n');
}

/** The tooltip of the line under the name: the path, or the description, and what uses the model. */
export function subTooltip(row: DisplayRow): string {
  const head = row.primaryPath || row.description || '';
  const users = usedByText(row.usedBy);
  return users ? (head ? `${head}\n${users}` : users) : head;
}

type CellProps = Omit<Props, 'selected' | 'checkable' | 'stop'>;

// Every cell but the checkbox. Kept apart from the row so that selecting
// rows (select-all touches every one) only redraws the row class and its box.
function RowCellsView({ row, armed, words, handlers, waste, folded, menuOpen, onMenu, pinned }: CellProps) {
  const entryId = row.trashEntryId ?? '';
  const date = formatDateOf(row.lastModified);
  const note = sizeNote(row);
  return (
    <>
      <td class="cell-name">
        <div class="cell-name__line">
          {pinned && !row.inTrash && (
            <span class="pin-mark" role="img" title={PIN_LABEL} aria-label={PIN_LABEL}>
              📌
            </span>
          )}
          <span class="cell-name__text" title={nameTooltip(row)}>
            {row.name}
          </span>
        </div>
        {/* The badges go on the second line, before the path, so that they never squeeze the name. */}
        <div class="cell-name__sub">
          {row.isLarge && <span class="badge badge--large">⚠ 10GB+</span>}
          {row.quantization && <span class="cell-name__quant">{row.quantization}</span>}
          {waste && (
            <span class="badge badge--waste" title="Space the store keeps that this model does not need">
              {wasteText(waste)}
            </span>
          )}
          {row.isDuplicate && (
            <span class="badge badge--dup" title="Same content as another model in the list">
              DUP
            </span>
          )}
          {row.description ? (
            <span class="cell-name__desc" title={subTooltip(row)}>
              {shortenHome(row.description)}
            </span>
          ) : (
            <span class="cell-name__path" title={subTooltip(row)}>
              {shortenHome(row.primaryPath)}
            </span>
          )}
        </div>
      </td>
      <td class="col-source" title={sourceLabel(row.source)}>
        <span class="source-dot" style={sourceDotStyle(row.source)} />
        {sourceLabel(row.source)}
      </td>
      <td class="col-size">
        {formatBytes(row.sizeBytes)}
        {note && (
          <div class="col-size__note" title={note.title}>
            {note.text}
          </div>
        )}
      </td>
      <td class="col-date" title={date}>
        {formatAge(row.lastModified)}
      </td>
      {row.inTrash ? (
        <td class="col-used col-used--unknown" />
      ) : (
        <td class={lastReadKnown(row) ? 'col-used' : 'col-used col-used--unknown'} title={lastUsedTitle(row)}>
          {lastUsedText(row)}
        </td>
      )}
      <td class="col-status">
        {row.inTrash ? (
          <span class="badge badge--risky" title={`In ${words.trashWord}`}>
            In {words.trashWord}
          </span>
        ) : (
          <span class={riskClass(row.deleteRisk)} title={row.deleteRisk}>
            {row.deleteRisk}
          </span>
        )}
      </td>
      <td class="col-actions">
        {folded && armed === null ? (
          <button
            type="button"
            tabIndex={-1}
            class="action-btn action-btn--more"
            title="Actions"
            aria-label={`Actions for ${row.name}`}
            aria-haspopup="menu"
            aria-expanded={menuOpen === true}
            onClick={(e) => onMenu?.(row, e.currentTarget)}
          >
            ⋯
          </button>
        ) : row.inTrash ? (
          armed === 'forever' ? (
            <button
              type="button"
              tabIndex={-1}
              class="action-btn action-btn--trash action-btn--armed"
              aria-label={`Click again to delete ${row.name} forever`}
              onClick={() => handlers.deleteForever(entryId)}
            >
              Click again to delete forever
            </button>
          ) : (
            <>
              <button
                type="button"
                tabIndex={-1}
                class="action-btn action-btn--restore"
                aria-label={`Restore ${row.name}`}
                onClick={() => handlers.restore(entryId)}
              >
                Restore
              </button>
              <button
                type="button"
                tabIndex={-1}
                class="action-btn action-btn--trash"
                title="Delete for good"
                aria-label={`Delete ${row.name} forever`}
                onClick={() => handlers.deleteForever(entryId)}
              >
                Forever
              </button>
            </>
          )
        ) : armed === 'trash' ? (
          <button
            type="button"
            tabIndex={-1}
            class="action-btn action-btn--trash action-btn--armed"
            aria-label={`Click again to move ${row.name} to ${words.trashWord}`}
            onClick={() => handlers.trashOne(row)}
          >
            Click again to {words.rowTrashButton.toLowerCase()}
          </button>
        ) : (
          <>
            {waste && handlers.pruneWaste && (
              <button
                type="button"
                tabIndex={-1}
                class="action-btn action-btn--prune"
                title={`Move ${wasteText(waste)} to ${words.trashWord}`}
                aria-label={`Prune ${row.name}`}
                onClick={() => handlers.pruneWaste?.(row)}
              >
                Prune…
              </button>
            )}
            <button
              type="button"
              tabIndex={-1}
              class="action-btn"
              title={words.revealTooltip}
              aria-label={`Show ${row.name}`}
              onClick={() => handlers.reveal(row.primaryPath)}
            >
              Show
            </button>
            <button
              type="button"
              tabIndex={-1}
              class="action-btn action-btn--move"
              title="Move to external drive"
              aria-label={`Move ${row.name}`}
              onClick={() => handlers.moveOne(row)}
            >
              Move
            </button>
            <button
              type="button"
              tabIndex={-1}
              class="action-btn action-btn--trash"
              title={`Move to ${words.trashWord}`}
              aria-label={`${words.rowTrashButton} ${row.name}`}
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

function ModelRowView({
  row,
  selected,
  checkable,
  stop = false,
  armed,
  words,
  handlers,
  waste,
  folded,
  menuOpen,
  onMenu,
  pinned,
}: Props) {
  let cls = 'row';
  if (selected) cls += ' row--selected';
  if (row.inTrash) cls += ' row--in-trash';
  let box = null;
  if (!row.inTrash) {
    box = (
      <Checkbox
        checked={selected}
        label={`Select ${row.name}`}
        tabIndex={-1}
        onToggle={() => handlers.toggleOne(row.id)}
      />
    );
  } else if (checkable) {
    const entryId = row.trashEntryId ?? '';
    box = (
      <Checkbox
        checked={selected}
        label={`Select ${row.name}`}
        tabIndex={-1}
        onToggle={() => handlers.toggleTrashOne(entryId)}
      />
    );
  }
  return (
    // The row's own controls are left out of the Tab order: the table is one
    // Tab stop, Space selects the row and Enter opens the menu of its actions.
    <tr class={cls} data-id={row.id} tabIndex={stop ? 0 : -1} aria-selected={selected}>
      <td class="col-check">{box}</td>
      <RowCells
        row={row}
        armed={armed}
        words={words}
        handlers={handlers}
        waste={waste}
        folded={folded}
        menuOpen={menuOpen}
        onMenu={onMenu}
        pinned={pinned}
      />
    </tr>
  );
}

export const ModelRow = pure(ModelRowView, 'ModelRow');
