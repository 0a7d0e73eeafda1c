interface Props {
  paths: string[];
  onAdd: () => void;
  onRemove: (path: string) => void;
}

export function CustomPathsPanel({ paths, onAdd, onRemove }: Props) {
  return (
    <section class="custom-paths">
      <div class="custom-paths__header">
        <span class="custom-paths__title">Scanned folders</span>
        <button type="button" class="custom-paths__add" onClick={onAdd}>
          + Add Folder
        </button>
      </div>
      {paths.length === 0 ? (
        <div class="custom-paths__empty">
          No custom folders yet. Click "+ Add Folder" or "+ Folder" in the tabs to add a directory.
        </div>
      ) : (
        <ul class="custom-paths__list">
          {paths.map((p, i) => (
            <li key={i} class="custom-paths__item">
              <span class="custom-paths__path" title={p}>
                {p}
              </span>
              <button type="button" class="custom-paths__remove" aria-label={`Remove ${p}`} onClick={() => onRemove(p)}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
