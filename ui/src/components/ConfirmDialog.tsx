import { useEffect, useRef } from 'preact/hooks';
import type { ConfirmRequest } from '../state/types';

interface Props {
  request: ConfirmRequest;
  onAnswer: (ok: boolean) => void;
}

/** A question in the page, before an action that is hard to take back. */
export function ConfirmDialog({ request, onAnswer }: Props) {
  const cancel = useRef<HTMLButtonElement>(null);
  // The safe answer has the focus, so Enter does no harm.
  useEffect(() => cancel.current?.focus(), [request.seq]);
  return (
    <div
      class="dialog-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onAnswer(false);
      }}
    >
      <div
        class="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="dialog-title"
        aria-describedby="dialog-message"
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.stopPropagation();
            onAnswer(false);
          }
        }}
      >
        <h2 class="dialog__title" id="dialog-title">
          {request.title}
        </h2>
        <p class="dialog__message" id="dialog-message">
          {request.message}
        </p>
        {request.details.map((d) => (
          <p key={d} class="dialog__detail">
            {d}
          </p>
        ))}
        <div class="dialog__buttons">
          <button type="button" class="dialog__cancel" ref={cancel} onClick={() => onAnswer(false)}>
            Cancel
          </button>
          <button
            type="button"
            class={request.danger ? 'dialog__confirm dialog__confirm--danger' : 'dialog__confirm'}
            onClick={() => onAnswer(true)}
          >
            {request.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
