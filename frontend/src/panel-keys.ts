// Keyboard handling of panels: the first enabled control takes the focus, and
// Escape cancels unless the panel is busy.

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

export function focusFirstControl(panel: HTMLElement): void {
  for (const el of Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE))) {
    if ((el as HTMLButtonElement).disabled || el.getAttribute('aria-hidden') === 'true') continue;
    el.focus();
    return;
  }
}

/** Installs the keys on a panel; the returned function removes them. */
export function panelKeys(panel: HTMLElement, opts: { busy: () => boolean; cancel: () => void }): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    if (!opts.busy()) opts.cancel();
  };
  panel.addEventListener('keydown', onKey);
  queueMicrotask(() => focusFirstControl(panel));
  return () => panel.removeEventListener('keydown', onKey);
}
