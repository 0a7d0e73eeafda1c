import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ClickGuard } from '../lib/clickGuard';
import type { PlatformWords } from '../lib/platform';
import type { DisplayRow, SortDir, SortField } from '../lib/types';
import type { WasteSummary } from '../lib/waste';
import { anchoredScrollTop, rowWindow } from '../lib/virtualWindow';
import { Checkbox } from './Checkbox';
import { ContextMenu, type MenuItem } from './ContextMenu';
import { ModelRow, type ArmedButton, type RowHandlers } from './ModelRow';

export interface TableHandlers extends RowHandlers {
  copyPath: (path: string) => void;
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
  { field: null, label: 'Status', cls: 'col-status' },
  { field: null, label: 'Actions', cls: 'col-actions' },
];

/** The height of one row, as in the style sheet. */
export const ROW_HEIGHT = 52;
// Rows drawn beyond the visible ones on either side.
const OVERSCAN = 8;
// Before the table has been measured (and where nothing is laid out, as in
// tests), this much is taken to be in sight.
const FALLBACK_VIEWPORT = 1000;

// Clicks that a changed row under the pointer makes doubtful.
const GUARDED = '.action-btn, .checkbox';

function EmptyBlock({ text, hint }: { text: string; hint: string }) {
  return (
    <div class="table-empty">
      <span class="table-empty__text">{text}</span>
      <span class="table-empty__hint">{hint}</span>
    </div>
  );
}

function rowIdAt(target: EventTarget | null): string | null {
  const el = target as Element | null;
  const tr = el && typeof el.closest === 'function' ? el.closest('tr[data-id]') : null;
  return tr ? ((tr as HTMLElement).dataset.id ?? null) : null;
}

function armedButton(key: string | null, row: DisplayRow): ArmedButton {
  if (key === null) return null;
  if (row.inTrash) return key === `forever:${row.trashEntryId}` ? 'forever' : null;
  return key === `trash:${row.id}` ? 'trash' : null;
}

function menuItems(row: DisplayRow, words: PlatformWords, h: TableHandlers): MenuItem[] {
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
  return [
    { label: words.revealTooltip, run: () => h.reveal(row.primaryPath) },
    { label: 'Move to external drive…', run: () => h.moveOne(row) },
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
    onToggleAll,
    onToggleTrashAll,
    onSort,
  } = props;
  const wrapRef = useRef<HTMLDivElement>(null);
  const headRef = useRef<HTMLTableSectionElement>(null);
  const guardRef = useRef<ClickGuard | null>(null);
  const pointerRef = useRef<{ x: number; y: number } | null>(null);
  const previousRef = useRef<{ rows: DisplayRow[]; viewKey: string } | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  // The height of the scrolling box and of the header row inside it.
  const [box, setBox] = useState({ height: 0, head: 0 });
  const [menu, setMenu] = useState<{ row: DisplayRow; x: number; y: number } | null>(null);

  const guard = (): ClickGuard => (guardRef.current ??= new ClickGuard());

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
    previousRef.current = { rows, viewKey };
    if (!wrap || !before) return;
    if (before.viewKey !== viewKey) {
      // Another tab, filter or sort is another list: it is read from its top.
      wrap.scrollTop = 0;
      setScrollTop(0);
      return;
    }
    if (before.rows.length === 0) return;
    // Only the list changed (rows removed or come back): keep the rows in
    // sight where they are.
    const index = new Map<string, number>();
    rows.forEach((r, i) => index.set(r.id, i));
    const head = headRef.current?.offsetHeight ?? 0;
    const bodyTop = Math.max(0, wrap.scrollTop - head);
    const beforeIds = before.rows.map((r) => r.id);
    const next = anchoredScrollTop(bodyTop, ROW_HEIGHT, beforeIds, (id) => index.get(id) ?? -1);
    if (next !== bodyTop) {
      wrap.scrollTop = next + head;
      setScrollTop(wrap.scrollTop);
    }
  }, [rows, viewKey]);

  useLayoutEffect(noteRowUnderPointer);

  const rowCount = rows.length;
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
    ROW_HEIGHT,
    rowCount,
    OVERSCAN,
  );

  if (scanning) {
    return <EmptyBlock text="Scanning…" hint="Reading Ollama, LM Studio, HuggingFace and loose files" />;
  }
  if (rowCount === 0) {
    if (trashView) return <EmptyBlock text={`Nothing in Corvane's ${words.trashWord.toLowerCase()}`} hint="" />;
    return <EmptyBlock text="No models found" hint="Click Scan to search your machine" />;
  }

  const entryIds = trashView ? rows.map((r) => r.trashEntryId ?? '') : [];
  const allChecked = trashView ? trashSelectedIds.size > 0 && trashSelectedIds.size === entryIds.length : allSelected;
  const visible = rows.slice(start, end);

  return (
    <>
      <div
        class="table-wrap"
        ref={wrapRef}
        onScroll={(e) => {
          setScrollTop(e.currentTarget.scrollTop);
          noteRowUnderPointer();
          if (menu) setMenu(null);
        }}
        onPointerMove={(e) => {
          pointerRef.current = { x: e.clientX, y: e.clientY };
          guard().observe(rowIdAt(e.target), performance.now(), true);
        }}
        onPointerDownCapture={(e) => {
          // A click without a move before it still tells where the pointer is.
          pointerRef.current = { x: e.clientX, y: e.clientY };
          guard().observe(rowIdAt(e.target), performance.now(), true);
        }}
        onPointerLeave={() => {
          pointerRef.current = null;
          guard().leave();
        }}
        onClickCapture={(e) => {
          // Only pointer clicks (detail > 0); keys on a focused button always act.
          const target = e.target as Element | null;
          if (e.detail > 0 && target?.closest?.(GUARDED) && !guard().allows(performance.now())) {
            e.stopPropagation();
            e.preventDefault();
          }
        }}
        onContextMenu={(e) => {
          const id = rowIdAt(e.target);
          const row = id === null ? undefined : rows.find((r) => r.id === id);
          e.preventDefault();
          setMenu(row ? { row, x: e.clientX, y: e.clientY } : null);
        }}
      >
        <table class="model-table" aria-rowcount={rowCount + 1}>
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
                  return (
                    <th key={c.label} class={c.cls}>
                      {c.label}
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
          <tbody style={{ height: `${rowCount * ROW_HEIGHT}px`, paddingTop: `${start * ROW_HEIGHT}px` }}>
            {visible.map((row) => (
              <ModelRow
                key={row.id}
                row={row}
                selected={row.inTrash ? trashView && trashSelectedIds.has(row.trashEntryId ?? '') : isSelected(row.id)}
                checkable={trashView}
                armed={armedButton(armedKey, row)}
                words={words}
                handlers={handlers}
                waste={row.inTrash ? undefined : waste?.get(row.id)}
              />
            ))}
          </tbody>
        </table>
      </div>
      {menu && (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          label={menu.row.name}
          items={menuItems(menu.row, words, handlers)}
          onClose={() => setMenu(null)}
        />
      )}
    </>
  );
}
