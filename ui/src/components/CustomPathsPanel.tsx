interface Props {
  paths: string[];
  onAdd: () => void;
  onRemove: (path: string) => void;
}

export function CustomPathsPanel({ paths, onAdd, onRemove }: Props) {
  return (
    <section class="custom-paths-panel">
      <div class="custom-paths-header">
        <span class="custom-paths-title">Scanned folders</span>
        <button type="button" class="custom-paths-add" onClick={onAdd}>
          + Add Folder
        </button>
      </div>
      {paths.length === 0 ? (
        <div class="custom-paths-empty">
          No custom folders yet. Click "+ Add Folder" or "+ Folder" in the tabs to add a directory.
        </div>
      ) : (
        <ul class="custom-paths-list">
          {paths.map((p, i) => (
            <li key={i} class="custom-paths-item">
              <span class="custom-paths-path" title={p}>
                {p}
              </span>
              <button type="button" class="custom-paths-remove" aria-label={`Remove ${p}`} onClick={() => onRemove(p)}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
