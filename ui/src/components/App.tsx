import type { Derived } from '../state/selectors';
import type { Actions } from '../state/store';
import type { AppState } from '../state/types';
import type { PlatformWords } from '../lib/platform';
import { CustomPathsPanel } from './CustomPathsPanel';
import { DiskSummary } from './DiskSummary';
import { Footer } from './Footer';
import { ModelTable } from './ModelTable';
import { RiskyBanner } from './RiskyBanner';
import { SearchBar } from './SearchBar';
import { Tabs } from './Tabs';
import { Toast } from './Toast';
import { TopBar } from './TopBar';
import { UpdateBanner } from './UpdateBanner';

interface Props {
  state: AppState;
  derived: Derived;
  words: PlatformWords;
  actions: Actions;
}

export function App({ state, derived, words, actions }: Props) {
  const { summary } = derived;
  return (
    <div class="app">
      {state.update && <UpdateBanner update={state.update} />}
      <TopBar
        totalBytes={summary.totalBytes}
        scanning={state.scanning}
        error={state.scanError}
        includeLoose={state.includeLoose}
        hasModels={derived.rows.length > 0}
        onScan={actions.scan}
        onExport={actions.exportReport}
        onToggleLoose={actions.toggleLoose}
      />
      {summary.totalBytes > 0 && <DiskSummary summary={summary} />}
      {derived.ollamaWarning && <RiskyBanner />}
      <div class="tabs-row">
        <Tabs
          active={state.activeTab}
          counts={derived.counts}
          onChange={actions.setTab}
          onAddFolder={actions.addCustomFolder}
        />
        <SearchBar
          text={state.filterText}
          shown={derived.visibleRows.length}
          total={derived.rows.length}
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
      <ModelTable
        rows={derived.tableRows}
        selectedIds={state.selectedIds}
        scanning={state.scanning}
        sortField={state.sortField}
        sortDir={state.sortDir}
        words={words}
        handlers={actions}
        onToggleAll={actions.toggleAll}
        onSort={actions.sort}
      />
      <Footer
        count={derived.selectedRows.length}
        bytes={derived.selectedBytes}
        working={state.working}
        trashWord={words.trashWord}
        onTrash={actions.trashSelected}
        onMove={actions.moveSelected}
      />
      {state.toast && (
        <Toast
          key={state.toast.seq}
          message={state.toast.message}
          type={state.toast.type}
          seq={state.toast.seq}
          onDismiss={actions.dismissToast}
        />
      )}
    </div>
  );
}
