import { monthsText, UNUSED_MONTHS, unusedLabel } from '../lib/lastUsed';

interface Props {
  /** The filter shows only the rows not read for `months`. */
  on: boolean;
  months: number;
  onToggle: () => void;
  onMonths: (months: number) => void;
}

/**
 * "Not used for 3 months": a switch beside the tabs, and the span it looks
 * back over. Choosing a span turns the filter on, since that is what the
 * choice is for.
 */
export function UnusedFilter({ on, months, onToggle, onMonths }: Props) {
  return (
    <div class={on ? 'unused-filter unused-filter--on' : 'unused-filter'}>
      <button
        type="button"
        class="unused-filter__toggle"
        aria-pressed={on}
        title={`Show only the models whose data was not read for ${monthsText(months)}`}
        onClick={onToggle}
      >
        Not used for
      </button>
      <select
        class="unused-filter__months"
        aria-label={unusedLabel(months)}
        value={String(months)}
        onChange={(e) => onMonths(Number(e.currentTarget.value))}
      >
        {UNUSED_MONTHS.map((m) => (
          <option key={m} value={String(m)}>
            {monthsText(m)}
          </option>
        ))}
      </select>
    </div>
  );
}
