// Buttons are disabled while their work runs (a folder chooser, an upload, a
// save), and a disabled control drops the keyboard focus to the page's body:
// a keyboard user would start again from the top of the window. The control
// that lost the focus that way gets it back when it is enabled again, unless
// the person has moved on meanwhile.

export function keepFocusThroughBusyControls(doc: Document = document): () => void {
  let lastFocused: Element | null = null;
  let parked: Element | null = null;
  const nowhere = () => doc.activeElement === null || doc.activeElement === doc.body;

  const onFocusIn = (e: FocusEvent) => {
    lastFocused = e.target instanceof Element ? e.target : null;
    parked = null;
  };
  doc.addEventListener('focusin', onFocusIn);

  const observer = new MutationObserver((records) => {
    for (const r of records) {
      const el = r.target;
      if (!(el instanceof Element)) continue;
      const disabled = el.hasAttribute('disabled');
      if (disabled && el === lastFocused) parked = el;
      else if (!disabled && el === parked) {
        parked = null;
        if (el.isConnected && nowhere() && el instanceof HTMLElement) el.focus();
      }
    }
  });
  observer.observe(doc.documentElement, { subtree: true, attributes: true, attributeFilter: ['disabled'] });
  return () => {
    observer.disconnect();
    doc.removeEventListener('focusin', onFocusIn);
  };
}
