// Administration: the allowed format names, and the tags that releases carry.
// Changes are calls to the roles contract; a build without one shows what
// it knows and offers nothing that writes.
import { messageOr } from '../bridge';
import type { Release } from '../catalogue';
import { ALLOWED_FORMATS, CONTRACTS, deployed } from '../config';
import type { AppContext } from '../context';
import { runInto } from '../library-folder';
import { checkNewFormat } from '../lib/format-names';
import { h, replaceChildren, statusLine } from '../ui/dom';
import { ethereumProvider } from '../wallet-provider';

export const NO_ROLES_CONTRACT = 'No roles contract is configured in this build, so formats and tags cannot be changed here.';

/** The roles contract's administration calls; the one place their shape is written down. */
export const ADMIN_ABI = ['function allowFormat(string name)', 'function retireFormat(string name)'];

export interface TagSummary {
  /** Each tag with the number of releases that carry it, most used first. */
  tags: { tag: string; releases: number }[];
  /** Releases with exactly one tag, and with more than one. */
  oneTag: number;
  manyTags: number;
}

export function tagSummary(releases: Release[]): TagSummary {
  const counts = new Map<string, number>();
  let oneTag = 0;
  let manyTags = 0;
  for (const r of releases) {
    const own = new Set(r.tags);
    if (own.size === 1) oneTag += 1;
    else if (own.size > 1) manyTags += 1;
    for (const t of own) counts.set(t, (counts.get(t) ?? 0) + 1);
  }
  const tags = [...counts].map(([tag, n]) => ({ tag, releases: n })).sort((a, b) => b.releases - a.releases || (a.tag < b.tag ? -1 : 1));
  return { tags, oneTag, manyTags };
}

async function sendAdminCall(ctx: AppContext, roles: string, fn: 'allowFormat' | 'retireFormat', name: string): Promise<void> {
  const provider = ethereumProvider();
  const from = ctx.store.get().wallet?.address;
  if (!provider || !from) throw new Error('Unlock the wallet first (menu: Wallet).');
  const { Interface } = await import('ethers');
  const data = new Interface(ADMIN_ABI).encodeFunctionData(fn, [name]);
  await provider.request({ method: 'eth_sendTransaction', params: [{ from, to: roles, data, value: '0x0' }] });
}

function formatsSection(ctx: AppContext, roles: string): HTMLElement {
  const writable = deployed(roles);
  const allowed = [...ALLOWED_FORMATS];
  const retired: string[] = [];
  const note = statusLine('note');
  const list = h('ul', { class: 'tags', id: 'admin-formats' });
  const draw = () =>
    replaceChildren(
      list,
      allowed.map((f) =>
        h('li', { class: 'tag' }, h('span', {}, f), writable ? h('button', { class: 'small', onclick: () => void retire(f) }, 'Retire') : null),
      ),
    );
  const run = runInto(note, 'The change could not be sent.');
  const retire = (name: string) =>
    run(async () => {
      await sendAdminCall(ctx, roles, 'retireFormat', name);
      // Two clicks may both have been sent: the second must not take another name with it.
      const at = allowed.indexOf(name);
      if (at >= 0) allowed.splice(at, 1);
      if (!retired.includes(name)) retired.push(name);
      draw();
      return `"${name}" retired.`;
    });
  const input = h('input', { id: 'admin-format-name', placeholder: 'Format name' });
  const add = () =>
    run(async () => {
      const checked = checkNewFormat(input.value, allowed, retired);
      if (!checked.ok) return checked.message;
      await sendAdminCall(ctx, roles, 'allowFormat', checked.name);
      allowed.push(checked.name);
      input.value = '';
      draw();
      return `"${checked.name}" allowed.`;
    });
  draw();
  return h(
    'section',
    { class: 'admin-part' },
    h('h3', {}, 'Allowed formats'),
    list,
    writable ? h('div', { class: 'actions' }, input, h('button', { id: 'admin-format-add', onclick: () => void add() }, 'Allow format')) : null,
    note,
  );
}

function tagsSection(ctx: AppContext): HTMLElement {
  const state = h('p', { class: 'view-state', id: 'admin-tags-state' }, 'Loading the tags…');
  const list = h('ul', { class: 'tags', id: 'admin-tags' });
  void ctx.catalogue.listReleases().then(
    ({ releases }) => {
      const s = tagSummary(releases);
      state.textContent =
        s.tags.length === 0
          ? 'No release carries a tag yet.'
          : `${s.tags.length} tag${s.tags.length === 1 ? '' : 's'}; ${s.oneTag} release${s.oneTag === 1 ? '' : 's'} with one tag, ${s.manyTags} with many.`;
      replaceChildren(list, s.tags.map((t) => h('li', { class: 'tag' }, h('span', {}, t.tag), ` (${t.releases})`)));
    },
    (e) => (state.textContent = messageOr(e, 'The catalogue cannot be reached.')),
  );
  return h('section', { class: 'admin-part' }, h('h3', {}, 'Tags'), state, list);
}

export function renderAdministration(ctx: AppContext, roles: string): HTMLElement {
  return h(
    'section',
    { class: 'view', id: 'view-administration' },
    h('h1', {}, 'Administration'),
    deployed(roles) ? null : h('p', { class: 'hint', id: 'admin-no-roles' }, NO_ROLES_CONTRACT),
    formatsSection(ctx, roles),
    tagsSection(ctx),
  );
}

export function render(ctx: AppContext): HTMLElement {
  return renderAdministration(ctx, CONTRACTS.roles);
}
