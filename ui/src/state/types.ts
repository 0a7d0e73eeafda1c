import type { ScanResult, SortDir, SortField, TabKey, ToastType, TrashEntry, UpdateInfo } from '../lib/types';

export interface Toast {
  message: string;
  type: ToastType;
  /** Grows with every toast so that a repeated message still restarts its timer. */
  seq: number;
}

export interface AppState {
  scanResult: ScanResult | null;
  scanning: boolean;
  scanError: string | null;
  selectedIds: ReadonlySet<string>;
  activeTab: TabKey;
  working: boolean;
  sortField: SortField;
  sortDir: SortDir;
  filterText: string;
  toast: Toast | null;
  includeLoose: boolean;
  trashEntries: TrashEntry[];
  customPaths: string[];
  update: UpdateInfo | null;
}

export function initialState(): AppState {
  return {
    scanResult: null,
    scanning: false,
    scanError: null,
    selectedIds: new Set(),
    activeTab: 'all',
    working: false,
    sortField: 'sizeBytes',
    sortDir: 'desc',
    filterText: '',
    toast: null,
    includeLoose: false,
    trashEntries: [],
    customPaths: [],
    update: null,
  };
}
