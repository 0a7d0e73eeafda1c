import { TABS } from '../lib/sources';
import type { TabCounts } from '../lib/rows';
import type { TabKey } from '../lib/types';

interface Props {
  active: TabKey;
  counts: TabCounts;
  onChange: (tab: TabKey) => void;
  onAddFolder: () => void;
}

export function Tabs({ active, counts, onChange, onAddFolder }: Props) {
  return (
    <nav class="tabs" role="tablist">
      {TABS.map((t) => (
        <button
          key={t.key}
          type="button"
          role="tab"
          aria-selected={t.key === active}
          data-tab={t.key}
          class={t.key === active ? 'tab tab--active' : 'tab'}
          onClick={() => onChange(t.key)}
        >
          {t.label}
          <span class="tab__count">{counts[t.key]}</span>
        </button>
      ))}
      <button type="button" class="tab tab--add" title="Add a custom folder to scan" onClick={onAddFolder}>
        + Folder
      </button>
    </nav>
  );
}
