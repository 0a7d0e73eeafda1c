import { planSummary, tickedIds, type BudgetMode, type BudgetTarget } from '../lib/budget';
import { formatBytes, shortenHome } from '../lib/format';
import type { BudgetDialog as Budget } from '../state/types';
import { Checkbox } from './Checkbox';
import { ModalFrame } from './ModalFrame';

interface Props {
  budget: Budget;
  trashWord: string;
  /** A bulk action is under way: nothing new may start. */
  working: boolean;
  onMode: (mode: BudgetMode) => void;
  onAmount: (text: string) => void;
  onTarget: (target: BudgetTarget) => void;
  onChooseFolder: () => void;
  onPlan: () => void;
  onToggle: (modelId: string) => void;
  onApply: () => void;
  onClose: () => void;
}

/**
 * "Free up space…": a budget for the stores on this disk, or an amount to
 * free; where the least-used models go; the plan as a ticked list; Apply.
 * Like Preferences, the keyboard stays inside while it is open, Escape
 * closes it and gives the keyboard back to where it was.
 */
export function BudgetDialog({
  budget,
  trashWord,
  working,
  onMode,
  onAmount,
  onTarget,
  onChooseFolder,
  onPlan,
  onToggle,
  onApply,
  onClose,
}: Props) {
  const { plan, planned, lines, leftOut, ticked } = budget;
  const chosen = tickedIds(lines, ticked).length;

  const radio = (name: string, value: string, checked: boolean, label: string, onPick: () => void) => (
    <label class="budget__choice">
      <input type="radio" name={name} value={value} checked={checked} onChange={onPick} />
      {label}
    </label>
  );

  return (
    <ModalFrame kind="budget-dialog" labelledBy="budget-title" start={'#budget-amount'} onClose={onClose}>
      <h2 class="dialog__title" id="budget-title">
        Free up space
      </h2>
      <form
        class="budget__ask"
        onSubmit={(e) => {
          e.preventDefault();
          onPlan();
        }}
      >
        <fieldset class="budget__group">
          <legend class="preferences__heading">How much</legend>
          {radio('budget-mode', 'budget', budget.mode === 'budget', 'Keep the stores under a budget', () =>
            onMode('budget'),
          )}
          {radio('budget-mode', 'free', budget.mode === 'free', 'Free an amount', () => onMode('free'))}
          <div class="preferences__row">
            <input
              id="budget-amount"
              class="budget__amount"
              type="text"
              inputMode="decimal"
              autoComplete="off"
              aria-label={budget.mode === 'budget' ? 'Budget in GB' : 'GB to free'}
              value={budget.amount}
              onInput={(e) => onAmount((e.currentTarget as HTMLInputElement).value)}
            />
            <span class="budget__unit">GB</span>
          </div>
        </fieldset>
        <fieldset class="budget__group">
          <legend class="preferences__heading">Where to</legend>
          {radio('budget-target', 'cold', budget.target === 'cold', 'A cold folder on another drive', () =>
            onTarget('cold'),
          )}
          <div class="preferences__row budget__folder">
            <span class="preferences__path" title={budget.coldDir ?? ''}>
              {budget.coldDir ? shortenHome(budget.coldDir) : 'No folder chosen'}
            </span>
            <button type="button" class="preferences__forget budget__choose" onClick={onChooseFolder}>
              Choose…
            </button>
          </div>
          {radio('budget-target', 'trash', budget.target === 'trash', `The ${trashWord.toLowerCase()}`, () =>
            onTarget('trash'),
          )}
        </fieldset>
        <div class="budget__plan-row">
          <button type="submit" class="dialog__cancel budget__plan-btn" disabled={budget.planning}>
            {plan ? 'Plan again' : 'Show plan'}
          </button>
          {budget.planning && (
            <span class="preferences__hint" role="status">
              Working out the plan…
            </span>
          )}
        </div>
      </form>
      {budget.error && (
        <p class="dialog__detail budget__error" role="alert">
          {budget.error}
        </p>
      )}
      {plan && planned && (
        <section class="budget__plan" aria-label="Plan">
          <p class="dialog__message budget__summary" role="status">
            {planSummary(plan, planned, lines, ticked)}
          </p>
          {lines.length > 0 && (
            <ul class="budget__items">
              {lines.map((l) => (
                <li key={l.modelId} class="budget__item">
                  <Checkbox
                    checked={ticked.has(l.modelId)}
                    label={`${l.name}, last used ${l.lastUsed}, ${formatBytes(l.diskBytes)}`}
                    onToggle={() => onToggle(l.modelId)}
                  />
                  <span class="budget__name" title={l.name}>
                    {l.name}
                  </span>
                  <span class="budget__used" title={l.lastUsedTitle}>
                    {l.lastUsed}
                  </span>
                  <span class="budget__size">{formatBytes(l.diskBytes)}</span>
                </li>
              ))}
            </ul>
          )}
          {leftOut.length > 0 && (
            <div class="budget__left-out">
              <span class="preferences__heading" id="budget-left-out">
                Left where they are ({leftOut.length.toLocaleString('en-US')})
              </span>
              {/* A Tab stop of its own so that a long list scrolls from the keyboard. */}
              <ul class="budget__skipped" tabIndex={0} aria-labelledby="budget-left-out">
                {leftOut.map((s) => (
                  <li key={s.modelId} class="budget__skipped-item">
                    <span class="budget__name" title={s.name}>
                      {s.name}
                    </span>
                    <span class="budget__reason">{s.reason}</span>
                  </li>
                ))}
              </ul>
            </div>
          )}
        </section>
      )}
      <div class="dialog__buttons">
        <button type="button" class="dialog__cancel" onClick={onClose}>
          Close
        </button>
        <button
          type="button"
          class="dialog__confirm budget__apply"
          disabled={!plan || chosen === 0 || budget.planning || working}
          onClick={onApply}
        >
          Apply
        </button>
      </div>
    </ModalFrame>
  );
}
