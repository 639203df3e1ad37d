// The staff queue of releases waiting for review.
import { messageOr } from '../bridge';
import type { AppContext } from '../context';
import { h, replaceChildren } from '../ui/dom';

export function render(ctx: AppContext): HTMLElement {
  const state = h('p', { class: 'view-state' }, 'Loading the queue…');
  const list = h('ul', { class: 'release-list' });
  void ctx.catalogue.pendingReleases().then(
    (rows) => {
      state.textContent = rows.length === 0 ? 'No releases are waiting for review.' : `${rows.length} waiting`;
      replaceChildren(list, rows.map((r) => h('li', { class: 'release' }, h('strong', {}, r.album), ' — ', r.artist)));
    },
    (e) => (state.textContent = messageOr(e, 'The queue could not be loaded.')),
  );
  return h('section', { class: 'view', id: 'view-moderation' }, h('h1', {}, 'Moderation'), state, list);
}
