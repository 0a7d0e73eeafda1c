interface Props {
  checked: boolean;
  label: string;
  onToggle: () => void;
}

export function Checkbox({ checked, label, onToggle }: Props) {
  return (
    <span
      class={checked ? 'checkbox checkbox--checked' : 'checkbox'}
      role="checkbox"
      aria-checked={checked}
      aria-label={label}
      tabIndex={0}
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
