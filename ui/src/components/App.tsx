import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { Derived } from '../state/selectors';
import type { Actions } from '../state/store';
import type { AppState } from '../state/types';
import type { PlatformWords } from '../lib/platform';
import { BudgetDialog } from './BudgetDialog';
import { ConfirmDialog } from './ConfirmDialog';
import { CustomPathsPanel } from './CustomPathsPanel';
import { scanProgressText, summarizeDuplicates } from '../lib/duplicates';
import { recoverableBytes } from '../lib/figures';
import { unusedFooterText } from '../lib/lastUsed';
import { movedRows } from '../lib/moved';
import { DiskSummary } from './DiskSummary';
import { DuplicatesBanner, DuplicatesPanel, ScanProgressLine } from './Duplicates';
import { Footer } from './Footer';
import { ModelTable } from './ModelTable';
import { MovedView } from './MovedView';
import { PreferencesDialog } from './PreferencesDialog';
import { ProblemsPanel } from './ProblemsPanel';
import { RiskyBanner } from './RiskyBanner';
import { handlePageKey } from './keys';
import { SearchBar } from './SearchBar';
import { Tabs } from './Tabs';
import { Toast } from './Toast';
import { TopBar } from './TopBar';
import { TrashPanel } from './TrashPanel';
import { UnusedFilter } from './UnusedFilter';
import { UpdateBanner } from './UpdateBanner';
import { useLayout } from './useLayout';

interface Props {
  state: AppState;
  derived: Derived;
  words: PlatformWords;
  actions: Actions;
}

export function App({ state, derived, words, actions }: Props) {
  const { summary } = derived;
  const trashView = state.activeTab === 'trash';
  const movedView = state.activeTab === 'moved';
  const moved = movedView ? movedRows(state.movedEntries, state.filterText) : [];
  const duplicates = summarizeDuplicates(state.duplicates);
  const layout = useLayout();

  // Keys of the whole window (keys.ts). The latest state is read through a
  // ref, so the listener is added once.
  const stateRef = useRef(state);
  useLayoutEffect(() => {
    stateRef.current = state;
  });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => handlePageKey(e, stateRef.current, actions);
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [actions]);

  return (
    <div class="app">
      {state.update && <UpdateBanner update={state.update} />}
      <TopBar
        totalBytes={summary.totalBytes}
        recoverBytes={recoverableBytes(summary)}
        scanning={state.scanning}
        refreshing={state.refreshing}
        error={state.scanError}
        problems={derived.problems}
        problemsOpen={state.problemsOpen}
        includeLoose={state.includeLoose}
        hasModels={derived.rows.length > 0}
        scannedAt={state.scannedAt}
        freedBytes={state.freedBytes}
        onScan={actions.scan}
        onExport={actions.exportReport}
        onToggleLoose={actions.toggleLoose}
        onToggleProblems={actions.toggleProblems}
      />
      {state.problemsOpen && derived.problems.length > 0 && (
        <ProblemsPanel problems={derived.problems} onClose={actions.closeProblems} />
      )}
      {summary.totalBytes > 0 && (
        <DiskSummary
          summary={summary}
          scanSeq={state.scanSeq}
          folded={layout.foldBanners}
          working={state.working}
          onFreeUp={actions.openBudget}
        />
      )}
      {derived.ollamaWarning && <RiskyBanner blocks={derived.ollamaWarning} />}
      {state.scanProgress && (state.scanning || state.refreshing) && (
        <ScanProgressLine text={scanProgressText(state.scanProgress.folders, state.scanProgress.scanner)} />
      )}
      <DuplicatesBanner
        summary={duplicates}
        hashing={state.hashing}
        open={state.duplicatesOpen}
        folded={layout.foldBanners}
        onToggle={actions.toggleDuplicates}
        onCancel={actions.cancelHashing}
      />
      {state.duplicatesOpen && duplicates.groups > 0 && (
        <DuplicatesPanel
          groups={state.duplicates}
          reclaimableBytes={duplicates.reclaimableBytes}
          working={state.working}
          pendingIds={state.pendingIds}
          onLink={actions.linkDuplicates}
          onLinkAll={actions.linkAllDuplicates}
          onClose={actions.closeDuplicates}
        />
      )}
      <div class="tabs-row">
        <Tabs
          active={state.activeTab}
          counts={derived.counts}
          trashCount={derived.trashCount}
          trashWord={words.trashWord}
          movedCount={state.movedEntries.length}
          onChange={actions.setTab}
          onAddFolder={actions.addCustomFolder}
        />
        {!trashView && !movedView && (
          <UnusedFilter
            on={state.unusedBefore !== null}
            months={state.unusedMonths}
            onToggle={actions.toggleUnused}
            onMonths={actions.setUnusedMonths}
          />
        )}
        <SearchBar
          text={state.filterText}
          shown={movedView ? moved.length : trashView ? derived.trashRows.length : derived.visibleRows.length}
          total={movedView ? state.movedEntries.length : trashView ? derived.trashCount : derived.rows.length}
          onChange={actions.setFilter}
        />
      </div>
      {state.activeTab === 'custom' && (
        <CustomPathsPanel
          paths={state.customPaths}
          onAdd={actions.addCustomFolder}
          onRemove={actions.removeCustomFolder}
        />
      )}
      {trashView && (
        <TrashPanel
          count={derived.trashCount}
          freed={derived.trashFreed}
          trashWord={words.trashWord}
          working={state.working}
          onEmpty={actions.emptyTrash}
          logError={state.trashLogError}
          onSetAsideLog={actions.setAsideTrashLog}
        />
      )}
      {movedView && <MovedView rows={moved} pendingIds={state.pendingIds} onMoveBack={actions.moveBack} />}
      {!movedView && (
        <ModelTable
          rows={derived.tableRows}
          isSelected={derived.isSelected}
          allSelected={derived.allSelected}
          trashView={trashView}
          trashSelectedIds={state.trashSelectedIds}
          armedKey={state.armed?.key ?? null}
          scanning={state.scanning && !trashView}
          sortField={state.sortField}
          sortDir={state.sortDir}
          viewKey={`${state.activeTab}|${state.filterText}|${state.sortField}|${state.sortDir}|${state.unusedBefore}`}
          words={words}
          handlers={actions}
          waste={state.waste}
          departed={state.departed}
          rowHeight={layout.rowHeight}
          foldActions={layout.foldActions}
          placesLooked={
            state.scanResult && state.scanResult.models.length === 0 ? (state.scanResult.placesLooked ?? []) : null
          }
          pinnedIds={state.pinnedIds}
          onToggleAll={actions.toggleVisible}
          onToggleTrashAll={actions.toggleTrashAll}
          onSort={actions.sort}
        />
      )}
      <Footer
        count={trashView ? derived.selectedTrashRows.length : derived.selectedRows.length}
        bytes={trashView ? derived.selectedTrashBytes : derived.selectedBytes}
        onDisk={trashView ? derived.selectedTrashOnDisk : derived.selectedOnDisk}
        working={state.working}
        progress={state.progress}
        trashWord={words.trashWord}
        trashView={trashView}
        unusedText={derived.unusedBytes === null ? null : unusedFooterText(derived.unusedBytes, state.unusedMonths)}
        onTrash={actions.trashSelected}
        onMove={actions.moveSelected}
        onRestore={actions.restoreSelected}
        onDeleteForever={actions.deleteSelectedForever}
        onCancel={actions.cancelBulk}
      />
      {state.toast && (
        <Toast
          key={state.toast.seq}
          message={state.toast.message}
          type={state.toast.type}
          seq={state.toast.seq}
          action={state.toast.action}
          sticky={state.toast.sticky}
          onDismiss={actions.dismissToast}
        />
      )}
      {state.preferencesOpen && (
        <PreferencesDialog
          includeLoose={state.includeLoose}
          customPaths={state.customPaths}
          lastMoveDestination={state.lastMoveDestination}
          onToggleLoose={actions.toggleLoose}
          onAddFolder={actions.addCustomFolder}
          onRemoveFolder={actions.removeCustomFolder}
          onForgetDestination={actions.forgetMoveDestination}
          onClose={actions.closePreferences}
        />
      )}
      {state.budget && (
        <BudgetDialog
          budget={state.budget}
          trashWord={words.trashWord}
          working={state.working}
          onMode={actions.setBudgetMode}
          onAmount={actions.setBudgetAmount}
          onTarget={actions.setBudgetTarget}
          onChooseFolder={actions.chooseColdFolder}
          onPlan={actions.makeBudgetPlan}
          onToggle={actions.toggleBudgetItem}
          onApply={actions.applyBudget}
          onClose={actions.closeBudget}
        />
      )}
      {state.confirm && <ConfirmDialog request={state.confirm} onAnswer={actions.answerConfirm} />}
    </div>
  );
}
