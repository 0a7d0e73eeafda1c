interface Props {
  checked: boolean;
  label: string;
  /** -1 keeps the box out of the Tab order (a row's box: the row has the Tab stop). */
  tabIndex?: number;
  onToggle: () => void;
}

export function Checkbox({ checked, label, tabIndex = 0, onToggle }: Props) {
  return (
    <span
      class={checked ? 'checkbox checkbox--checked' : 'checkbox'}
      role="checkbox"
      aria-checked={checked}
      aria-label={label}
      tabIndex={tabIndex}
      onClick={onToggle}
      onKeyDown={(e) => {
        if (e.key === ' ' || e.key === 'Enter') {
          e.preventDefault();
          onToggle();
        }
      }}
    />
  );
}
