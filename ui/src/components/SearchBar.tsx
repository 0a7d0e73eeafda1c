interface Props {
  text: string;
  shown: number;
  total: number;
  onChange: (text: string) => void;
}

export const SEARCH_INPUT_ID = 'filter';

export function SearchBar({ text, shown, total, onChange }: Props) {
  return (
    <div class="searchbar">
      <span class="searchbar__icon" aria-hidden="true">
        ⌕
      </span>
      <input
        class="searchbar__input"
        id={SEARCH_INPUT_ID}
        type="text"
        placeholder="Filter models…"
        spellcheck={false}
        aria-label="Filter models"
        title="Finds names, sources and paths below each tool's folder; start with path: to search whole paths"
        aria-keyshortcuts="Control+F"
        value={text}
        onInput={(e) => onChange(e.currentTarget.value)}
      />
      {text !== '' && (
        <>
          <span class="searchbar__count">
            {shown} of {total}
          </span>
          <button type="button" class="searchbar__clear" aria-label="Clear filter" onClick={() => onChange('')}>
            ✕
          </button>
        </>
      )}
    </div>
  );
}
