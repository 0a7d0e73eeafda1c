import type { PlatformWords } from '../lib/platform';
import type { DisplayRow, SortDir, SortField } from '../lib/types';
import { Checkbox } from './Checkbox';
import { ModelRow, type RowHandlers } from './ModelRow';

interface Props {
  rows: DisplayRow[];
  selectedIds: ReadonlySet<string>;
  scanning: boolean;
  sortField: SortField;
  sortDir: SortDir;
  words: PlatformWords;
  handlers: RowHandlers;
  onToggleAll: (ids: string[]) => void;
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

function EmptyBlock({ text, hint }: { text: string; hint: string }) {
  return (
    <div class="table-empty">
      <span class="table-empty__text">{text}</span>
      <span class="table-empty__hint">{hint}</span>
    </div>
  );
}

export function ModelTable(props: Props) {
  const { rows, selectedIds, scanning, sortField, sortDir, words, handlers, onToggleAll, onSort } = props;
  if (scanning) {
    return <EmptyBlock text="Scanning…" hint="Reading Ollama, LM Studio, HuggingFace and loose files" />;
  }
  if (rows.length === 0) {
    return <EmptyBlock text="No models found" hint="Click Scan to search your machine" />;
  }
  const allChecked = rows.length > 0 && selectedIds.size === rows.length;
  return (
    <div class="table-wrap">
      <table class="model-table">
        <thead>
          <tr>
            <th class="col-check">
              <Checkbox checked={allChecked} label="Select all" onToggle={() => onToggleAll(rows.map((r) => r.id))} />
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
        <tbody>
          {rows.map((row) => (
            <ModelRow key={row.id} row={row} selected={selectedIds.has(row.id)} words={words} handlers={handlers} />
          ))}
        </tbody>
      </table>
    </div>
  );
}
