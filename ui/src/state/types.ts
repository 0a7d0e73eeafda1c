import type { BudgetPlan } from '../ipc';
import type { BudgetMode, BudgetTarget, LeftOut, PlanLine } from '../lib/budget';
import type { DuplicateGroup } from '../lib/duplicates';
import { DEFAULT_UNUSED_MONTHS } from '../lib/lastUsed';
import type { Armed } from '../lib/gates';
import type { WasteSummary } from '../lib/waste';
import type {
  MoveLogEntry,
  ScanResult,
  SortDir,
  SortField,
  ToastType,
  TrashEntry,
  UpdateInfo,
  ViewKey,
} from '../lib/types';

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  message: string;
  type: ToastType;
  /** Grows with every toast so that a repeated message still restarts its timer. */
  seq: number;
  /** A button in the toast, such as Undo. */
  action?: ToastAction;
  /** Stays until dismissed (failures). */
  sticky?: boolean;
}

/**
 * Why a row left the list, for the placeholder that keeps its place while
 * the pointer is over the table: "llama3:8b moved to Trash", with Undo.
 */
export interface Departure {
  text: string;
  /** The trash entries that put the row back; none when there is nothing to undo. */
  entryIds: string[];
  /** Its Undo is under way. */
  undoing: boolean;
}

/** A question the page asks before an action that is hard to take back. */
export interface ConfirmRequest {
  seq: number;
  title: string;
  message: string;
  /** Further lines, such as which rows are risky. */
  details: string[];
  confirmLabel: string;
  danger: boolean;
  /** When it was asked: its buttons ignore clicks for a moment after. */
  at: number;
}

/** A bulk action under way. */
export interface Progress {
  label: string;
  done: number;
  total: number;
  /** The user asked to stop; the action ends after its current item. */
  cancelling: boolean;
  /** The figures are bytes (a move), shown as sizes with their rate. */
  bytes?: boolean;
  /** Bytes a second over the last few seconds, once known. */
  rate?: number | null;
}

/** A long scan under way: the folders walked so far and the scanner walking last. */
export interface ScanProgress {
  folders: number;
  scanner: string | null;
}

/** Hashing for duplicates, or checking and linking them, under way: bytes done of all. */
export interface HashProgress {
  label: string;
  done: number;
  total: number;
  /** The file being read now. */
  current: string | null;
  /** The user asked to stop; what was hashed so far is kept. */
  cancelling: boolean;
}

/** The "Free up space…" dialog: what the user asks, and the plan made for it. */
export interface BudgetDialog {
  mode: BudgetMode;
  /** The size typed, in GB. */
  amount: string;
  target: BudgetTarget;
  /** The cold folder; null until one is chosen or remembered. */
  coldDir: string | null;
  /** A plan is being worked out. */
  planning: boolean;
  /** Why no plan could be made (or the size is refused); null when none. */
  error: string | null;
  /** The plan for what the dialog shows now; null before one, or once the ask changed. */
  plan: BudgetPlan | null;
  /** What the plan was made for: its size in bytes, where to. */
  planned: { mode: BudgetMode; bytes: number; target: BudgetTarget; coldDir: string | null } | null;
  lines: PlanLine[];
  leftOut: LeftOut[];
  /** The plan's lines the user leaves ticked, by model id. */
  ticked: ReadonlySet<string>;
}

export interface AppState {
  scanResult: ScanResult | null;
  /** Grows with every scan result from the core (not with edits of it). */
  scanSeq: number;
  scanning: boolean;
  /** A scan the page started by itself (after a restore); the table stays. */
  refreshing: boolean;
  scanError: string | null;
  selectedIds: ReadonlySet<string>;
  /** Trash entries selected in the Trash view. */
  trashSelectedIds: ReadonlySet<string>;
  /** Rows and trash entries with an action under way, so a second click does nothing. */
  pendingIds: ReadonlySet<string>;
  activeTab: ViewKey;
  working: boolean;
  progress: Progress | null;
  sortField: SortField;
  sortDir: SortDir;
  filterText: string;
  toast: Toast | null;
  confirm: ConfirmRequest | null;
  /** A button waiting for its second click. */
  armed: Armed | null;
  problemsOpen: boolean;
  includeLoose: boolean;
  trashEntries: TrashEntry[];
  /** Why the restore log could not be read; nothing in the trash changes until the user decides. */
  trashLogError: string | null;
  customPaths: string[];
  update: UpdateInfo | null;
  /** Space wasted inside the stores, by the model id of the row it belongs to. */
  waste: ReadonlyMap<string, WasteSummary>;
  /** The moves Corvane recorded, newest first. */
  movedEntries: MoveLogEntry[];
  /** Shown once a scan takes a while. */
  scanProgress: ScanProgress | null;
  /** Identical model files in several places, largest win first. */
  duplicates: DuplicateGroup[];
  hashing: HashProgress | null;
  /** The list of duplicates is open below its banner. */
  duplicatesOpen: boolean;
  /** Why rows left the list, by row id. */
  departed: ReadonlyMap<string, Departure>;
  /** When the list shown was made (seconds since the epoch); null before any. */
  scannedAt: number | null;
  /** What Corvane has freed so far; null when it is not known. */
  freedBytes: number | null;
  /** The Preferences dialog is open. */
  preferencesOpen: boolean;
  /** The folder the last move went to, which the picker opens at; null when none is remembered. */
  lastMoveDestination: string | null;
  /** The span of the "Not used for" filter, in months. */
  unusedMonths: number;
  /** With the filter on, the last read a shown row may have had (seconds since the epoch); null when off. */
  unusedBefore: number | null;
  /** The models kept on this disk (pinned): a budget's plan never picks them. */
  pinnedIds: ReadonlySet<string>;
  /** The "Free up space…" dialog, when open. */
  budget: BudgetDialog | null;
}

export function initialState(): AppState {
  return {
    scanResult: null,
    scanSeq: 0,
    scanning: false,
    refreshing: false,
    scanError: null,
    selectedIds: new Set(),
    trashSelectedIds: new Set(),
    pendingIds: new Set(),
    activeTab: 'all',
    working: false,
    progress: null,
    sortField: 'sizeBytes',
    sortDir: 'desc',
    filterText: '',
    toast: null,
    confirm: null,
    armed: null,
    problemsOpen: false,
    includeLoose: false,
    trashEntries: [],
    trashLogError: null,
    customPaths: [],
    update: null,
    waste: new Map(),
    movedEntries: [],
    scanProgress: null,
    duplicates: [],
    hashing: null,
    duplicatesOpen: false,
    departed: new Map(),
    scannedAt: null,
    freedBytes: null,
    preferencesOpen: false,
    lastMoveDestination: null,
    unusedMonths: DEFAULT_UNUSED_MONTHS,
    unusedBefore: null,
    pinnedIds: new Set(),
    budget: null,
  };
}
