// Keyboard handling of panels: the first enabled control takes the focus, and
// Escape cancels unless the panel is busy. An open panel behaves as a modal
// dialog: Tab cycles inside it, and the focus comes back into it when a
// redraw or a native dialog took it away.

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

function usable(el: HTMLElement): boolean {
  return !(el as HTMLButtonElement).disabled && el.getAttribute('aria-hidden') !== 'true' && !el.closest('[hidden]');
}

/** The panel's enabled controls in focus order, its own close button last. */
export function panelControls(panel: HTMLElement): HTMLElement[] {
  const all = Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(usable);
  // The close button comes first in the markup, but the work of the panel
  // is what a person reaches first; × stays reachable by Tab and Escape.
  const close = all.filter((el) => el.classList.contains('panel-close'));
  return [...all.filter((el) => !el.classList.contains('panel-close')), ...close];
}

export function focusFirstControl(panel: HTMLElement): void {
  const first = panelControls(panel)[0];
  if (first) first.focus();
  else {
    // Nothing to press: the dialog itself holds the focus, so its keys still work.
    if (!panel.hasAttribute('tabindex')) panel.setAttribute('tabindex', '-1');
    panel.focus();
  }
}

/** The next control for Tab (or Shift+Tab) from the one focused, wrapping round. */
export function nextControl(controls: HTMLElement[], current: Element | null, back: boolean): HTMLElement | undefined {
  if (controls.length === 0) return undefined;
  const at = current ? controls.indexOf(current as HTMLElement) : -1;
  if (at < 0) return back ? controls[controls.length - 1] : controls[0];
  return controls[(at + (back ? controls.length - 1 : 1)) % controls.length];
}

// Open panels, the newest last: only the newest one answers the keys.
const open: HTMLElement[] = [];

function top(): HTMLElement | undefined {
  return open[open.length - 1];
}

/** Installs the keys on a panel; the returned function removes them. */
export function panelKeys(panel: HTMLElement, opts: { busy: () => boolean; cancel: () => void }): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (top() !== panel) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      if (!opts.busy()) opts.cancel();
      return;
    }
    if (e.key === 'Tab') {
      const next = nextControl(panelControls(panel), document.activeElement, e.shiftKey);
      e.preventDefault();
      next?.focus();
      // Chosen by the person: a later redraw leaves it where it is.
      placed = null;
    }
  };
  // Focus that lands outside the panel (a click on the backdrop, the window
  // coming back from a native dialog) is brought back in.
  const onFocusIn = (e: FocusEvent) => {
    if (top() !== panel) return;
    if (e.target instanceof Node && !panel.contains(e.target)) place();
  };
  // A redraw removes the focused control and the focus falls to the body,
  // where no key reaches the panel: give it to the new first control. A
  // panel that draws its controls after opening had its focus put on × or on
  // itself meanwhile: that moves on to the first control once there is one.
  let placed: Element | null = null;
  const place = () => {
    focusFirstControl(panel);
    placed = document.activeElement;
  };
  const refocus = () => {
    if (top() !== panel) return;
    const active = document.activeElement;
    if (!active || active === document.body || !panel.contains(active)) return place();
    const waiting = active === placed && (active === panel || active.classList.contains('panel-close'));
    if (waiting && panelControls(panel)[0] !== active) place();
  };
  const watcher = new MutationObserver(refocus);
  watcher.observe(panel, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled', 'aria-busy'] });
  window.addEventListener('focus', refocus);
  // Listened to on the document, so Escape works wherever the focus was left.
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('focusin', onFocusIn);
  open.push(panel);
  queueMicrotask(place);
  return () => {
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('focusin', onFocusIn);
    window.removeEventListener('focus', refocus);
    watcher.disconnect();
    const at = open.indexOf(panel);
    if (at >= 0) open.splice(at, 1);
  };
}
