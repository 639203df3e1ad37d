// A modal panel over the page: one at a time per caller, closed by its own
// button, by Escape (unless busy), or by the caller. While it is open the
// page behind it is inert, and closing gives the focus back to where it was.
import { panelKeys } from '../panel-keys';
import { h } from './dom';

export interface Panel {
  root: HTMLElement;
  body: HTMLElement;
  close(): void;
  setBusy(busy: boolean): void;
}

export interface PanelOptions {
  title: string;
  id?: string;
  /** Asked before closing; false keeps the panel open. */
  beforeClose?: () => boolean;
  onClose?: () => void;
  /** Hides the close button (the caller offers its own choices). */
  noCloseButton?: boolean;
}

/** Makes everything beside `keep` inert; the returned function undoes only what it did. */
function inertBeside(keep: HTMLElement): () => void {
  const made: Element[] = [];
  for (const el of Array.from(document.body.children)) {
    if (el === keep || el.hasAttribute('inert')) continue;
    el.setAttribute('inert', '');
    made.push(el);
  }
  return () => {
    for (const el of made) el.removeAttribute('inert');
  };
}

export function openPanel(opts: PanelOptions): Panel {
  let busy = false;
  let closed = false;
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const body = h('div', { class: 'panel-body' });
  const titleId = `panel-title-${Math.random().toString(36).slice(2)}`;
  const closeButton = opts.noCloseButton ? null : h('button', { class: 'panel-close', 'aria-label': 'Close' }, '×');
  const dialog = h(
    'section',
    { class: 'panel', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId, id: opts.id },
    h('header', { class: 'panel-head' }, h('h2', { id: titleId }, opts.title), closeButton),
    body,
  );
  const root = h('div', { class: 'panel-backdrop' }, dialog);
  const close = () => {
    if (closed) return;
    if (opts.beforeClose && !opts.beforeClose()) return;
    closed = true;
    removeKeys();
    root.remove();
    restoreInert();
    opts.onClose?.();
    // Back to the control that opened the panel, when it is still there to
    // take it; an item of a menu that closed gives it to the menu's summary.
    const back = opener?.closest('details:not([open])')?.querySelector('summary') ?? opener;
    if (back && back !== document.body && back.isConnected && !back.closest('[inert]')) back.focus();
  };
  closeButton?.addEventListener('click', close);
  document.body.append(root);
  const restoreInert = inertBeside(root);
  const removeKeys = panelKeys(dialog, { busy: () => busy, cancel: close });
  return {
    root: dialog,
    body,
    close,
    setBusy(b: boolean) {
      busy = b;
      dialog.toggleAttribute('aria-busy', b);
    },
  };
}
