// Pieces every screen uses: the screen's message line and a confirmation dialog that keeps focus.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export function Message(props: { error?: string | null; info?: string | null }) {
  if (props.error) return <p class="message error" role="alert">{props.error}</p>;
  if (props.info) return <p class="message info" role="status">{props.info}</p>;
  return null;
}

// A modal dialog: focus moves in, stays in (the browser's modal dialog), Escape cancels, and
// focus returns to where it was.
export function Confirm(props: { title: string; children: ComponentChildren; confirmLabel: string; onConfirm: () => void; onCancel: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    const before = document.activeElement as HTMLElement | null;
    d?.showModal();
    return () => before?.focus();
  }, []);
  return (
    <dialog ref={ref} aria-label={props.title} onCancel={(e) => { e.preventDefault(); props.onCancel(); }}>
      <h2>{props.title}</h2>
      <div>{props.children}</div>
      <div class="row">
        <button type="button" class="primary" onClick={props.onConfirm}>{props.confirmLabel}</button>
        <button type="button" onClick={props.onCancel} autofocus>Cancel</button>
      </div>
    </dialog>
  );
}
