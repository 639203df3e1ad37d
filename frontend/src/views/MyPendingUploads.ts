// The person's own uploads and their moderation status.
import type { Release } from '../catalogue';
import { messageOr } from '../bridge';
import { retryWhenCeramicLive, type AppContext } from '../context';
import { amendActions } from '../release-amend-actions';
import { h, replaceChildren } from '../ui/dom';

export const NO_ADDRESS = 'Unlock the wallet to see your uploads.';
export const NO_UPLOADS = 'You have no uploads in the catalogue.';

/** The line above the list. */
export function uploadsSummary(rows: Release[]): string {
  if (rows.length === 0) return NO_UPLOADS;
  const count = (s: Release['status']) => rows.filter((r) => r.status === s).length;
  const parts = (['pending', 'published', 'rejected'] as const).filter((s) => count(s) > 0).map((s) => `${count(s)} ${s}`);
  return `${rows.length} upload${rows.length === 1 ? '' : 's'}: ${parts.join(', ')}`;
}

function row(ctx: AppContext, r: Release, reload: () => void): HTMLElement {
  const amend = amendActions(ctx, r, reload);
  return h('li', { class: 'release', 'data-status': r.status },
    h('strong', { class: 'release-title' }, `${r.album} — ${r.artist}`),
    ' ', h('span', { class: `tag status-${r.status}` }, r.status),
    h('div', { class: 'release-meta' }, [[r.format, ...(r.formats ?? []).map((f) => f.format)].filter(Boolean).join(', '), r.cid].filter((t) => t !== '').join(' · ')),
    r.tags.length ? h('div', { class: 'tags' }, r.tags.map((t) => h('span', { class: 'tag' }, t))) : null,
    amend ? h('div', { class: 'actions' }, amend.buttons) : null,
    amend?.panel);
}

export function render(ctx: AppContext): HTMLElement {
  const state = h('p', { class: 'view-state', id: 'my-uploads-state' }, 'Loading your uploads…');
  const list = h('ul', { class: 'release-list', id: 'my-uploads-list' });
  const reload = h('button', { class: 'small', onclick: () => void load() }, 'Reload');
  let failed = false;
  const load = async () => {
    failed = false;
    state.textContent = 'Loading your uploads…';
    replaceChildren(list);
    // Read when shown, not when first drawn: the wallet may have changed since.
    const address = ctx.store.get().wallet?.address ?? '';
    if (address === '') {
      // An empty address would match every document that names no uploader.
      state.textContent = NO_ADDRESS;
      return;
    }
    try {
      const rows = await ctx.catalogue.myUploads(address);
      state.textContent = uploadsSummary(rows);
      replaceChildren(list, rows.map((r) => row(ctx, r, () => void load())));
    } catch (e) {
      failed = true;
      state.textContent = messageOr(e, 'The catalogue cannot be reached.');
    }
  };
  retryWhenCeramicLive(ctx, () => failed, load);
  void load();
  return h('section', { class: 'view', id: 'view-my-uploads' }, h('div', { class: 'view-head' }, h('h1', {}, 'My uploads'), reload), state, list);
}
