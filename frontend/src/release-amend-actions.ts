// The "Edit release" and "Add format" actions of a release, shown only to its
// uploader (nobody else's change would count); each form loads on first use.
import type { Release } from './catalogue';
import type { AppContext } from './context';
import { failureText } from './library-folder';
import { h, replaceChildren } from './ui/dom';

export function isOwnRelease(ctx: AppContext, r: Release): boolean {
  const a = ctx.store.get().wallet?.address?.trim().toLowerCase() ?? '';
  return a !== '' && a === r.uploader.trim().toLowerCase();
}

/** The two buttons and the place their form opens in, or null for someone else's release. */
export function amendActions(ctx: AppContext, r: Release, onDone: () => void): { buttons: HTMLElement[]; panel: HTMLElement } | null {
  if (!isOwnRelease(ctx, r)) return null;
  const panel = h('div', { class: 'amend-panel' });
  const close = () => replaceChildren(panel);
  const open = async (which: 'edit' | 'format') => {
    try {
      const form = which === 'edit'
        ? (await import('./views/EditReleaseForm')).render(ctx, r, onDone, close)
        : (await import('./views/AddReleaseFormat')).render(ctx, r, onDone, close);
      replaceChildren(panel, form);
    } catch (e) {
      replaceChildren(panel, h('p', { class: 'status' }, failureText(e, 'The form could not be loaded.')));
    }
  };
  return {
    buttons: [
      h('button', { class: 'amend-edit', onclick: () => void open('edit') }, 'Edit release'),
      h('button', { class: 'amend-format', onclick: () => void open('format') }, 'Add format'),
    ],
    panel,
  };
}
