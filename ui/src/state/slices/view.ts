// What the user sees and chooses without the core: the view and its filter,
// the order, the selections, the open panels and questions, the report and
// the clipboard.

import * as ipc from '../../ipc';
import { errorText } from '../../ipc';
import { shortenHome } from '../../lib/format';
import { UNUSED_MONTHS, unusedBefore } from '../../lib/lastUsed';
import { buildReport } from '../../lib/report';
import { nextSort } from '../../lib/rows';
import { EveryRow } from '../../lib/selection';
import { SITE_URL } from '../../lib/settings';
import type { SortField, ViewKey } from '../../lib/types';
import { withoutIds, type Kit } from '../kit';

export function createViewSlice(kit: Kit) {
  const { update, getState, derived, showToast, withErrorToast, disarm, answerConfirm, words } = kit;

  const actions = {
    showToast,

    dismissToast(): void {
      update(() => ({ toast: null }));
    },

    setTab(tab: ViewKey): void {
      disarm();
      update(() => ({ activeTab: tab, selectedIds: new Set(), trashSelectedIds: new Set(), problemsOpen: false }));
    },

    setFilter(text: string): void {
      update(() => ({ filterText: text, selectedIds: new Set(), trashSelectedIds: new Set() }));
    },

    /** The "Not used for" filter on or off; its span stays as chosen. */
    toggleUnused(): void {
      update((s) => ({
        unusedBefore: s.unusedBefore === null ? unusedBefore(s.unusedMonths, kit.now().getTime()) : null,
        selectedIds: new Set(),
      }));
    },

    /** Chooses the span of the "Not used for" filter, which then shows that span. */
    setUnusedMonths(months: number): void {
      if (!(UNUSED_MONTHS as readonly number[]).includes(months)) return;
      update(() => ({
        unusedMonths: months,
        unusedBefore: unusedBefore(months, kit.now().getTime()),
        selectedIds: new Set(),
      }));
      // Remembering is a convenience: the filter works for this run either way.
      ipc.setUnusedMonths(months).catch(() => undefined);
    },

    sort(field: SortField): void {
      update((s) => {
        const next = nextSort(s.sortField, s.sortDir, field);
        return { sortField: next.field, sortDir: next.dir };
      });
    },

    toggleOne(id: string): void {
      update((s) => {
        if (s.selectedIds instanceof EveryRow) return { selectedIds: s.selectedIds.toggled(id) };
        const next = new Set(s.selectedIds);
        if (!next.delete(id)) next.add(id);
        return { selectedIds: next };
      });
    },

    toggleAll(ids: readonly string[]): void {
      update((s) => ({ selectedIds: s.selectedIds.size === ids.length ? new Set() : new Set(ids) }));
    },

    /** The header checkbox: every row in view, or none when every one already is. */
    toggleVisible(): void {
      const d = derived();
      if (d.allSelected || d.visibleRows.length === 0) {
        update(() => ({ selectedIds: new Set() }));
        return;
      }
      const state = getState();
      const tab = state.activeTab === 'trash' || state.activeTab === 'moved' ? 'all' : state.activeTab;
      update(() => ({ selectedIds: EveryRow.of(d.visibleRows, { rows: d.rows, tab, text: state.filterText }) }));
    },

    /** Ctrl+A: every row in view is selected (in the Trash view, every entry in it). */
    selectVisible(): void {
      const state = getState();
      if (state.activeTab === 'moved') return;
      if (state.activeTab === 'trash') {
        const ids = derived().trashRows.map((r) => r.trashEntryId ?? '');
        update(() => ({ trashSelectedIds: new Set(ids) }));
        return;
      }
      if (!derived().allSelected) actions.toggleVisible();
    },

    /** Ctrl+Z: undoes the last action for a while after it, with its toast gone or not. */
    undoLast(): void {
      kit.undoLast();
    },

    clearSelection(): void {
      update(() => ({ selectedIds: new Set() }));
    },

    removeIds(ids: readonly string[]): void {
      update((s) => ({ selectedIds: withoutIds(s.selectedIds, ids) }));
    },

    toggleTrashOne(entryId: string): void {
      update((s) => {
        const next = new Set(s.trashSelectedIds);
        if (!next.delete(entryId)) next.add(entryId);
        return { trashSelectedIds: next };
      });
    },

    toggleTrashAll(entryIds: readonly string[]): void {
      update((s) => ({
        trashSelectedIds: s.trashSelectedIds.size === entryIds.length ? new Set() : new Set(entryIds),
      }));
    },

    /** A button that waits for its second click goes back to normal. */
    disarm,

    answerConfirm,

    /** Escape: answers an open question with no, closes the problem list, clears the filter, or dismisses the toast. */
    escape(): void {
      const state = getState();
      if (state.confirm) answerConfirm(false);
      else if (state.preferencesOpen) update(() => ({ preferencesOpen: false }));
      else if (state.problemsOpen) update(() => ({ problemsOpen: false }));
      else if (state.duplicatesOpen) update(() => ({ duplicatesOpen: false }));
      else if (state.armed) disarm();
      else if (state.filterText !== '') actions.setFilter('');
      else if (state.toast) update(() => ({ toast: null }));
    },

    toggleProblems(): void {
      update((s) => ({ problemsOpen: !s.problemsOpen }));
    },

    closeProblems(): void {
      if (getState().problemsOpen) update(() => ({ problemsOpen: false }));
    },

    /** The report text of the last scan, with the trash entries and the scan's errors. */
    reportText(): string {
      const d = derived();
      const state = getState();
      return buildReport({
        rows: d.rows,
        summary: d.summary,
        now: kit.now(),
        site: SITE_URL,
        trashEntries: state.trashEntries,
        errors: state.scanResult?.errors ?? [],
        trashWord: words.trashWord,
      });
    },

    async exportReport(): Promise<void> {
      const content = actions.reportText();
      return withErrorToast(async () => {
        const saved = await ipc.exportReport(content);
        if (!saved || saved.inDesktop) {
          showToast('Report saved to Desktop', 'info');
        } else {
          const why = saved.desktopError ? ` (the Desktop folder could not be used: ${saved.desktopError})` : '';
          showToast(`Report saved to ${shortenHome(saved.path)}${why}`, 'info', { sticky: true });
        }
      });
    },

    /** Shows a file in the file manager; a failure is shown until dismissed. */
    async reveal(path: string): Promise<void> {
      try {
        await ipc.revealInFinder(path);
      } catch (reason) {
        showToast(errorText(reason), 'error');
      }
    },

    /** Puts a path on the clipboard. */
    copyPath(path: string): void {
      if (copyText(path)) showToast('Path copied', 'info');
      else showToast('Cannot copy the path', 'error');
    },
  };

  return { actions };
}

// The copy command works from the click that chose "Copy path" in every web
// view, where the asynchronous clipboard may ask for a permission the page
// is never given; so the text goes through a hidden field.
function copyText(text: string): boolean {
  if (typeof document === 'undefined') return false;
  const field = document.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.style.position = 'fixed';
  field.style.opacity = '0';
  document.body.appendChild(field);
  field.select();
  let done: boolean;
  try {
    done = document.execCommand('copy');
  } catch {
    done = false;
  }
  field.remove();
  return done;
}
