// Pieces every screen uses: the screen's message line and a confirmation dialog that keeps focus.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export function Message(props: { error?: string | null; info?: string | null }) {
  if (props.error) return <p class="message error" role="alert">{props.error}</p>;
  if (props.info) return <p class="message info" role="status">{props.info}</p>;
  return null;
}

// A modal dialog: focus moves in and stays in (Tab and Shift+Tab cycle through its controls,
// since the browser's own modal lets Tab leave for the browser's interface), Escape cancels, and
// focus returns to where it was.
function keepFocus(e: KeyboardEvent) {
  if (e.key !== 'Tab') return;
  const dialog = e.currentTarget as HTMLDialogElement;
  const items = [...dialog.querySelectorAll<HTMLElement>('button, a[href], input, select, [tabindex]:not([tabindex="-1"])')];
  const first = items[0];
  const last = items[items.length - 1];
  if (!first || !last) return;
  if (e.shiftKey && document.activeElement === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && document.activeElement === last) {
    e.preventDefault();
    first.focus();
  }
}
export function Confirm(props: { title: string; children: ComponentChildren; confirmLabel: string; onConfirm: () => void; onCancel: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    const before = document.activeElement as HTMLElement | null;
    d?.showModal();
    return () => before?.focus();
  }, []);
  return (
    <dialog ref={ref} aria-label={props.title} onKeyDown={keepFocus} onCancel={(e) => { e.preventDefault(); props.onCancel(); }}>
      <h2>{props.title}</h2>
      <div>{props.children}</div>
      <div class="row">
        <button type="button" class="primary" onClick={props.onConfirm}>{props.confirmLabel}</button>
        <button type="button" onClick={props.onCancel} autofocus>Cancel</button>
      </div>
    </dialog>
  );
}
