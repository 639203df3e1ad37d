// The person's own uploads and their moderation status.
import { messageOr } from '../bridge';
import type { AppContext } from '../context';
import { h, replaceChildren } from '../ui/dom';

export function render(ctx: AppContext): HTMLElement {
  const state = h('p', { class: 'view-state' }, 'Loading your uploads…');
  const list = h('ul', { class: 'release-list' });
  const address = ctx.store.get().wallet?.address ?? '';
  void ctx.catalogue.myUploads(address).then(
    (rows) => {
      state.textContent = rows.length === 0 ? 'You have no uploads in the catalogue.' : `${rows.length} uploads`;
      replaceChildren(list, rows.map((r) => h('li', { class: 'release' }, h('strong', {}, r.album), ' — ', r.artist, h('span', { class: 'tag' }, r.status))));
    },
    (e) => (state.textContent = messageOr(e, 'Your uploads could not be loaded.')),
  );
  return h('section', { class: 'view', id: 'view-my-uploads' }, h('h1', {}, 'My uploads'), state, list);
}
