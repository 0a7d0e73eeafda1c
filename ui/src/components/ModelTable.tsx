import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ClickGuard } from '../lib/clickGuard';
import { placeText } from '../lib/format';
import { ROW_HEIGHT } from '../lib/layout';
import type { PlatformWords } from '../lib/platform';
import { KeyboardPlace } from '../lib/keyboardPlace';
import { HOLD_STILL_MS, isGone, RowHold, type GoneSlot, type Slot } from '../lib/rowHold';
import type { DisplayRow, SortDir, SortField } from '../lib/types';
import { wasteText, type WasteSummary } from '../lib/waste';
import { anchoredScrollTop, rowWindow } from '../lib/virtualWindow';
import type { Departure } from '../state/types';
import { Checkbox } from './Checkbox';
import { ContextMenu, type MenuItem } from './ContextMenu';
import { ModelRow, type ArmedButton, type RowHandlers } from './ModelRow';

export interface TableHandlers extends RowHandlers {
  copyPath: (path: string) => void;
  /** The Undo of a row's placeholder. */
  undoRow?: (rowId: string) => void;
}

interface Props {
  rows: DisplayRow[];
  /** Whether a non-trash row in view is selected. */
  isSelected: (id: string) => boolean;
  allSelected: boolean;
  /** In the Trash view trash rows have boxes, selected by entry id. */
  trashView: boolean;
  trashSelectedIds: ReadonlySet<string>;
  /** The key of the button that waits for its second click. */
  armedKey: string | null;
  scanning: boolean;
  sortField: SortField;
  sortDir: SortDir;
  /** Changes when the tab, filter or sort changes; rows keep their place on screen only while it stays. */
  viewKey: string;
  words: PlatformWords;
  handlers: TableHandlers;
  /** Space wasted inside the stores, by model id. */
  waste?: ReadonlyMap<string, WasteSummary>;
  /** Why rows left the list, for their placeholders. */
  departed?: ReadonlyMap<string, Departure>;
  /** The height of one row; the style sheet takes it from the table. */
  rowHeight?: number;
  /** Each row shows one "⋯" button for its actions (a narrow window). */
  foldActions?: boolean;
  /** The folders a scan that found nothing looked in; null when a scan found something or none ran. */
  placesLooked?: readonly string[] | null;
  /** The models kept on this disk (pinned). */
  pinnedIds?: ReadonlySet<string>;
  onToggleAll: () => void;
  onToggleTrashAll: (entryIds: string[]) => void;
  onSort: (field: SortField) => void;
}

interface Column {
  field: SortField | null;
  label: string;
  cls: string;
}

const COLUMNS: readonly Column[] = [
  { field: 'name', label: 'Name', cls: '' },
  { field: 'source', label: 'Source', cls: 'col-source' },
  { field: 'sizeBytes', label: 'Size', cls: 'col-size' },
  { field: 'lastModified', label: 'Modified', cls: 'col-date' },
  { field: 'lastUsed', label: 'Last used', cls: 'col-used' },
  { field: null, label: 'Status', cls: 'col-status' },
  { field: null, label: 'Actions', cls: 'col-actions' },
];

export { ROW_HEIGHT };
// Rows drawn beyond the visible ones on either side.
const OVERSCAN = 8;
// Before the table has been measured (and where nothing is laid out, as in
// tests), this much is taken to be in sight.
const FALLBACK_VIEWPORT = 1000;

const NO_PINS: ReadonlySet<string> = new Set();

// What the table's keys open: the keyboard is still the table's while there.
const KEEPS_KEYBOARD = '.context-menu, .dialog-backdrop';

// Clicks that a changed row under the pointer makes doubtful.
const GUARDED = '.action-btn, .checkbox, .row-gone__undo';

/** A scan that found nothing, and where it looked. */
function NothingFound({ places }: { places: readonly string[] }) {
  return (
    <div class="table-empty">
      <span class="table-empty__text">No AI models found</span>
      {places.length > 0 && (
        <>
          <span class="table-empty__hint">Looked in:</span>
          <ul class="table-empty__places">
            {places.map((p) => (
              <li key={p} title={p}>
                {placeText(p)}
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function EmptyBlock({ text, hint }: { text: string; hint: string }) {
  return (
    <div class="table-empty">
      <span class="table-empty__text">{text}</span>
      <span class="table-empty__hint">{hint}</span>
    </div>
  );
}

/** The place of a row that left the list: what became of it, and its Undo away from the row's buttons. */
function GoneRow({
  slot,
  departure,
  onUndo,
  stop,
}: {
  slot: GoneSlot;
  departure?: Departure;
  onUndo?: (id: string) => void;
  /** The place holds the table's Tab stop. */
  stop: boolean;
}) {
  const text = departure?.text ?? `${slot.row.name} is no longer in the list`;
  const undo = onUndo !== undefined && departure !== undefined && departure.entryIds.length > 0;
  return (
    <tr class="row row--gone" data-id={slot.id} tabIndex={stop ? 0 : -1}>
      <td class="row-gone">
        <span class="row-gone__text" title={text}>
          {text}
        </span>
        {undo && departure.undoing && <span class="row-gone__sep"> · Restoring…</span>}
        {undo && !departure.undoing && (
          <>
            <span class="row-gone__sep"> · </span>
            <button type="button" class="row-gone__undo" tabIndex={-1} onClick={() => onUndo(slot.row.id)}>
              Undo
            </button>
          </>
        )}
      </td>
    </tr>
  );
}

function rowIdAt(target: EventTarget | null): string | null {
  const el = target as Element | null;
  const tr = el && typeof el.closest === 'function' ? el.closest('tr[data-id]') : null;
  return tr ? ((tr as HTMLElement).dataset.id ?? null) : null;
}

/** Whether a place can be undone from the keyboard (Enter on a placeholder). */
function undoable(departure: Departure | undefined): boolean {
  return departure !== undefined && departure.entryIds.length > 0 && !departure.undoing;
}

function armedButton(key: string | null, row: DisplayRow): ArmedButton {
  if (key === null) return null;
  if (row.inTrash) return key === `forever:${row.trashEntryId}` ? 'forever' : null;
  return key === `trash:${row.id}` ? 'trash' : null;
}

function menuItems(
  row: DisplayRow,
  words: PlatformWords,
  h: TableHandlers,
  waste: WasteSummary | undefined,
  pinned: boolean,
): MenuItem[] {
  const path = row.inTrash ? (row.allPaths[0] ?? '') : row.primaryPath;
  const copy: MenuItem = { label: 'Copy path', run: () => h.copyPath(path), disabled: path === '' };
  if (row.inTrash) {
    const entryId = row.trashEntryId ?? '';
    return [
      { label: 'Restore', run: () => h.restore(entryId) },
      { label: 'Delete forever…', run: () => h.deleteForever(entryId), danger: true },
      copy,
    ];
  }
  const prune: MenuItem[] =
    waste && h.pruneWaste ? [{ label: `Prune ${wasteText(waste)}…`, run: () => h.pruneWaste?.(row) }] : [];
  return [
    ...prune,
    { label: words.revealTooltip, run: () => h.reveal(row.primaryPath) },
    { label: 'Move to external drive…', run: () => h.moveOne(row) },
    ...(h.setPinned
      ? [
          pinned
            ? { label: 'Allow moving off this disk', run: () => h.setPinned?.([row], false) }
            : { label: 'Keep on this disk', run: () => h.setPinned?.([row], true) },
        ]
      : []),
    { label: `Move to ${words.trashWord}`, run: () => h.trashOne(row), danger: true },
    copy,
  ];
}

export function ModelTable(props: Props) {
  const {
    rows,
    isSelected,
    allSelected,
    trashView,
    trashSelectedIds,
    armedKey,
    scanning,
    sortField,
    sortDir,
    viewKey,
    words,
    handlers,
    waste,
    departed,
    rowHeight = ROW_HEIGHT,
    foldActions = false,
    placesLooked = null,
    pinnedIds = NO_PINS,
    onToggleAll,
    onToggleTrashAll,
    onSort,
  } = props;
  const wrapRef = useRef<HTMLDivElement>(null);
  const headRef = useRef<HTMLTableSectionElement>(null);
  const guardRef = useRef<ClickGuard | null>(null);
  const pointerRef = useRef<{ x: number; y: number } | null>(null);
  // What was drawn after the last change of the list, and where the body was scrolled to.
  const previousRef = useRef<{ shown: readonly Slot[]; viewKey: string; bodyTop: number; rowHeight: number } | null>(
    null,
  );
  const stillTimerRef = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  // The height of the scrolling box and of the header row inside it.
  const [box, setBox] = useState({ height: 0, head: 0 });
  const [menu, setMenu] = useState<{ row: DisplayRow; x: number; y: number; from?: HTMLElement } | null>(null);
  // Rows keep their places while the pointer is over the table.
  const [hold] = useState(() => new RowHold());
  const [, setReleased] = useState(0);

  const guard = (): ClickGuard => (guardRef.current ??= new ClickGuard());

  const shown = hold.show(rows, viewKey, !scanning);

  // The rows close up: the pointer left the table or stayed still.
  const closeUp = useCallback(() => {
    if (stillTimerRef.current !== null) clearTimeout(stillTimerRef.current);
    stillTimerRef.current = null;
    if (hold.release()) setReleased((n) => n + 1);
  }, [hold]);

  // Held places close up once the pointer has been still this long.
  const waitForStillness = useCallback(() => {
    if (stillTimerRef.current !== null) clearTimeout(stillTimerRef.current);
    stillTimerRef.current = hold.holding ? setTimeout(closeUp, HOLD_STILL_MS) : null;
  }, [hold, closeUp]);

  useLayoutEffect(waitForStillness, [shown, waitForStillness]);
  useEffect(
    () => () => {
      if (stillTimerRef.current !== null) clearTimeout(stillTimerRef.current);
    },
    [],
  );

  const openMenu = useCallback((row: DisplayRow, from: HTMLElement) => {
    const r = from.getBoundingClientRect();
    setMenu({ row, x: r.left, y: r.bottom, from });
  }, []);

  // The row that has the keyboard. The table is one Tab stop; the keys move
  // within it. Kept by id: when its slot leaves, the one now in its place
  // takes it (see placeOf), so an action never throws the keyboard elsewhere.
  const [place] = useState(() => new KeyboardPlace());
  // The keyboard was last in the table (or in a menu or question it opened):
  // when the row that had it is taken away, the row in its place gets it.
  const keyboardRef = useRef(false);
  // A key moved the keyboard: the row it reached is focused once drawn.
  const wantFocusRef = useRef(false);
  const [, redraw] = useState(0);
  place.follow(shown, viewKey);

  // Away from the table (a click elsewhere), the table no longer takes the keyboard back.
  useEffect(() => {
    const away = (e: Event) => {
      const target = e.target as Element | null;
      if (wrapRef.current?.contains(target as Node)) return;
      if (typeof target?.closest === 'function' && target.closest(KEEPS_KEYBOARD)) return;
      keyboardRef.current = false;
    };
    document.addEventListener('pointerdown', away, true);
    return () => document.removeEventListener('pointerdown', away, true);
  }, []);

  // The row with the keyboard is focused when a key moved it there, and
  // again when the keyboard was lost with the row that had it.
  useLayoutEffect(() => {
    const wrap = wrapRef.current;
    if (!wrap) return;
    const active = document.activeElement;
    const lost = keyboardRef.current && (active === null || active === document.body || !active.isConnected);
    if (!wantFocusRef.current && !(lost && !menu)) return;
    wantFocusRef.current = false;
    const stopRow = wrap.querySelector<HTMLElement>('tbody tr[tabindex="0"]');
    if (stopRow && stopRow !== active) stopRow.focus({ preventScroll: true });
  });
  const closeMenu = () => {
    const from = menu?.from;
    setMenu(null);
    // A menu opened from a row's "⋯" button gives the focus back to it.
    if (from?.isConnected) from.focus();
  };

  // Which row is under a pointer that has not moved: it changes when rows
  // are removed or the list scrolls.
  const noteRowUnderPointer = () => {
    const p = pointerRef.current;
    if (!p || typeof document.elementFromPoint !== 'function') return;
    guard().observe(rowIdAt(document.elementFromPoint(p.x, p.y)), performance.now(), false);
  };

  useLayoutEffect(() => {
    const wrap = wrapRef.current;
    const before = previousRef.current;
    if (wrap && before && before.viewKey !== viewKey) {
      // Another tab, filter or sort is another list: it is read from its top.
      wrap.scrollTop = 0;
      setScrollTop(0);
      previousRef.current = { shown, viewKey, bodyTop: 0, rowHeight };
      return;
    }
    const head = headRef.current?.offsetHeight ?? 0;
    const bodyTopNow = () => Math.max(0, (wrap?.scrollTop ?? 0) - head);
    if (!wrap || !before || before.viewKey !== viewKey || before.shown.length === 0 || before.shown === shown) {
      previousRef.current = { shown, viewKey, bodyTop: bodyTopNow(), rowHeight };
      return;
    }
    // Only the list changed (rows removed or come back, places closed up):
    // keep the rows in sight where they are.
    const index = new Map<string, number>();
    shown.forEach((r, i) => index.set(r.id, i));
    const bodyTop = bodyTopNow();
    const beforeIds = before.shown.map((r) => r.id);
    const next = anchoredScrollTop(bodyTop, rowHeight, beforeIds, (id) => index.get(id) ?? -1);
    if (next !== bodyTop) {
      wrap.scrollTop = next + head;
      setScrollTop(wrap.scrollTop);
    }
    // The rows in sight that now stand where another row stood: a click
    // aimed at that place a moment ago must not reach them.
    const top = bodyTopNow();
    const viewport = box.height > 0 ? box.height : FALLBACK_VIEWPORT;
    const was = new Map<string, number>();
    const sight = rowWindow(before.bodyTop, viewport, before.rowHeight, before.shown.length, 0);
    for (let i = sight.start; i < sight.end; i++) {
      was.set(before.shown[i]!.id, i * before.rowHeight - before.bodyTop);
    }
    const seen = rowWindow(top, viewport, rowHeight, shown.length, 0);
    const arrived: string[] = [];
    for (let i = seen.start; i < seen.end; i++) {
      const id = shown[i]!.id;
      if (was.get(id) !== i * rowHeight - top) arrived.push(id);
    }
    guard().arrived(arrived, performance.now());
    previousRef.current = { shown, viewKey, bodyTop: top, rowHeight };
  }, [shown, viewKey, rowHeight]); // eslint-disable-line react-hooks/exhaustive-deps

  useLayoutEffect(noteRowUnderPointer);

  const rowCount = shown.length;
  const hasTable = !scanning && rowCount > 0;
  useEffect(() => {
    const wrap = wrapRef.current;
    if (!wrap) return;
    const measure = () => {
      const height = wrap.clientHeight;
      const head = headRef.current?.offsetHeight ?? 0;
      setBox((b) => (b.height === height && b.head === head ? b : { height, head }));
    };
    if (typeof ResizeObserver === 'undefined') {
      measure();
      return;
    }
    const observer = new ResizeObserver(measure);
    observer.observe(wrap);
    return () => observer.disconnect();
  }, [hasTable]);

  const { start, end } = rowWindow(
    scrollTop - box.head,
    box.height > 0 ? box.height : FALLBACK_VIEWPORT,
    rowHeight,
    rowCount,
    OVERSCAN,
  );
  // The Tab stop: the row with the keyboard, or when it is not drawn, the
  // first row wholly in sight (below the header, which stays on top).
  const stopIndex =
    place.index >= start && place.index < end
      ? place.index
      : Math.min(end - 1, Math.max(start, Math.ceil(Math.max(0, scrollTop) / rowHeight)));

  /** Gives the keyboard to the slot at `index`, scrolled into sight and drawn. */
  const moveTo = (index: number) => {
    const wrap = wrapRef.current;
    if (!wrap || rowCount === 0) return;
    const i = Math.min(rowCount - 1, Math.max(0, index));
    place.set(i);
    const head = headRef.current?.offsetHeight ?? 0;
    const body = Math.max(rowHeight, (wrap.clientHeight > 0 ? wrap.clientHeight : FALLBACK_VIEWPORT) - head);
    const rowTop = i * rowHeight;
    let top = scrollTop;
    if (rowTop < top) top = rowTop;
    else if (rowTop + rowHeight > top + body) top = rowTop + rowHeight - body;
    if (top !== scrollTop) {
      wrap.scrollTop = top;
      setScrollTop(top);
    }
    wantFocusRef.current = true;
    redraw((n) => n + 1);
  };

  const onTableKey = (e: KeyboardEvent) => {
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const target = e.target as HTMLElement;
    const tr = typeof target.closest === 'function' ? target.closest<HTMLElement>('tbody tr[data-id]') : null;
    if (!tr) return;
    const at = shown.findIndex((slot) => slot.id === tr.dataset.id);
    if (at < 0) return;
    const head = headRef.current?.offsetHeight ?? 0;
    const viewport =
      wrapRef.current && wrapRef.current.clientHeight > 0 ? wrapRef.current.clientHeight : FALLBACK_VIEWPORT;
    const page = Math.max(1, Math.floor((viewport - head) / rowHeight) - 1);
    const moves: Record<string, number> = {
      ArrowDown: at + 1,
      ArrowUp: at - 1,
      Home: 0,
      End: rowCount - 1,
      PageDown: at + page,
      PageUp: at - page,
    };
    const next = moves[e.key];
    if (next !== undefined) {
      e.preventDefault();
      moveTo(next);
      return;
    }
    // Space and Enter on a control in the row are the control's own.
    if (target !== tr || (e.key !== ' ' && e.key !== 'Enter')) return;
    e.preventDefault();
    const slot = shown[at]!;
    if (isGone(slot)) {
      // A placeholder's Enter is its Undo.
      if (e.key === 'Enter' && undoable(departed?.get(slot.row.id))) handlers.undoRow?.(slot.row.id);
      return;
    }
    if (e.key === ' ') {
      if (!slot.inTrash) handlers.toggleOne(slot.id);
      else if (trashView) handlers.toggleTrashOne(slot.trashEntryId ?? '');
      return;
    }
    // Enter opens the row's menu under its actions; Escape gives the keyboard back to the row.
    const cell = tr.querySelector<HTMLElement>('.col-actions') ?? tr;
    const r = cell.getBoundingClientRect();
    setMenu({ row: slot, x: r.left, y: r.bottom, from: tr });
  };

  if (scanning) {
    return <EmptyBlock text="Scanning…" hint="Reading Ollama, LM Studio, HuggingFace and loose files" />;
  }
  if (rowCount === 0) {
    if (trashView) return <EmptyBlock text={`Nothing in Corvane's ${words.trashWord.toLowerCase()}`} hint="" />;
    if (placesLooked) return <NothingFound places={placesLooked} />;
    return <EmptyBlock text="No models found" hint="Click Scan to search your machine" />;
  }

  const entryIds = trashView ? rows.map((r) => r.trashEntryId ?? '') : [];
  const allChecked = trashView ? trashSelectedIds.size > 0 && trashSelectedIds.size === entryIds.length : allSelected;
  const visible = shown.slice(start, end);
  const tableClass = foldActions ? 'model-table model-table--folded' : 'model-table';

  return (
    <>
      <div
        class="table-wrap"
        ref={wrapRef}
        style={{ '--row-h': `${rowHeight}px` }}
        onScroll={(e) => {
          setScrollTop(e.currentTarget.scrollTop);
          const before = previousRef.current;
          if (before) before.bodyTop = Math.max(0, e.currentTarget.scrollTop - (headRef.current?.offsetHeight ?? 0));
          noteRowUnderPointer();
          if (menu) setMenu(null);
        }}
        onPointerMove={(e) => {
          pointerRef.current = { x: e.clientX, y: e.clientY };
          hold.enter();
          guard().observe(rowIdAt(e.target), performance.now(), true);
          if (hold.holding) waitForStillness();
        }}
        onPointerDownCapture={(e) => {
          // A click without a move before it still tells where the pointer is.
          pointerRef.current = { x: e.clientX, y: e.clientY };
          hold.enter();
          guard().observe(rowIdAt(e.target), performance.now(), true);
          if (hold.holding) waitForStillness();
        }}
        onPointerLeave={(e) => {
          // Over the row menu the pointer is still at the table's rows.
          const to = e.relatedTarget as Element | null;
          if (typeof to?.closest === 'function' && to.closest('.context-menu')) return;
          pointerRef.current = null;
          hold.leave();
          guard().leave();
          closeUp();
        }}
        onClickCapture={(e) => {
          // Only pointer clicks (detail > 0); keys on a focused button always act.
          const target = e.target as Element | null;
          if (e.detail > 0 && target?.closest?.(GUARDED) && !guard().allows(performance.now(), rowIdAt(target))) {
            e.stopPropagation();
            e.preventDefault();
          }
        }}
        onKeyDown={onTableKey}
        onFocusIn={(e) => {
          keyboardRef.current = true;
          // A row focused by a click takes the Tab stop.
          const id = rowIdAt(e.target);
          if (id === null || id === place.id) return;
          const at = shown.findIndex((slot) => slot.id === id);
          if (at < 0) return;
          place.set(at);
          redraw((n) => n + 1);
        }}
        onFocusOut={(e) => {
          const to = e.relatedTarget as Element | null;
          if (!to || wrapRef.current?.contains(to)) return;
          if (typeof to.closest === 'function' && to.closest(KEEPS_KEYBOARD)) return;
          keyboardRef.current = false;
        }}
        onContextMenu={(e) => {
          const id = rowIdAt(e.target);
          const row = id === null ? undefined : rows.find((r) => r.id === id);
          e.preventDefault();
          setMenu(row ? { row, x: e.clientX, y: e.clientY } : null);
        }}
      >
        <table class={tableClass} aria-rowcount={rowCount + 1}>
          <thead ref={headRef}>
            <tr>
              <th class="col-check">
                <Checkbox
                  checked={allChecked}
                  label="Select all"
                  onToggle={() => (trashView ? onToggleTrashAll(entryIds) : onToggleAll())}
                />
              </th>
              {COLUMNS.map((c) => {
                if (c.field === null) {
                  // The folded actions column is only as wide as its "⋯" buttons.
                  const hidden = foldActions && c.cls === 'col-actions';
                  return (
                    <th key={c.label} class={c.cls} aria-label={hidden ? c.label : undefined}>
                      {hidden ? '' : c.label}
                    </th>
                  );
                }
                const field = c.field;
                const active = field === sortField;
                return (
                  <th
                    key={c.label}
                    class={[c.cls, 'sort-header', active ? 'sort-header--active' : ''].filter(Boolean).join(' ')}
                    data-sort={field}
                    aria-sort={active ? (sortDir === 'asc' ? 'ascending' : 'descending') : undefined}
                    onClick={() => onSort(field)}
                  >
                    {c.label}
                    {active ? (
                      <span class="sort-icon sort-icon--active">{sortDir === 'asc' ? '↑' : '↓'}</span>
                    ) : (
                      <span class="sort-icon sort-icon--inactive">⇅</span>
                    )}
                  </th>
                );
              })}
            </tr>
          </thead>
          <tbody style={{ height: `${rowCount * rowHeight}px`, paddingTop: `${start * rowHeight}px` }}>
            {visible.map((row, i) =>
              isGone(row) ? (
                <GoneRow
                  key={row.id}
                  slot={row}
                  departure={departed?.get(row.row.id)}
                  onUndo={handlers.undoRow}
                  stop={start + i === stopIndex}
                />
              ) : (
                <ModelRow
                  key={row.id}
                  row={row}
                  stop={start + i === stopIndex}
                  selected={
                    row.inTrash ? trashView && trashSelectedIds.has(row.trashEntryId ?? '') : isSelected(row.id)
                  }
                  checkable={trashView}
                  armed={armedButton(armedKey, row)}
                  words={words}
                  handlers={handlers}
                  waste={row.inTrash ? undefined : waste?.get(row.id)}
                  folded={foldActions}
                  menuOpen={menu !== null && menu.from !== undefined && menu.row.id === row.id}
                  onMenu={openMenu}
                  pinned={!row.inTrash && pinnedIds.has(row.id)}
                />
              ),
            )}
          </tbody>
        </table>
      </div>
      {menu && (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          label={menu.row.name}
          items={menuItems(
            menu.row,
            words,
            handlers,
            menu.row.inTrash ? undefined : waste?.get(menu.row.id),
            pinnedIds.has(menu.row.id),
          )}
          onClose={closeMenu}
        />
      )}
    </>
  );
}
