// Administration: who moderates, the allowed format names, and the tags that
// releases carry. Moderators and formats are read from the roles contract and
// changed by calls to it, each read again after the change; a build without
// one shows the compiled-in formats and offers nothing that writes.
import { messageOr } from '../bridge';
import { unreadableText } from '../chain-text';
import type { Release } from '../catalogue';
import { ALLOWED_FORMATS, CONTRACTS, deployed, RPC_URLS } from '../config';
import type { AppContext } from '../context';
import { runInto } from '../library-folder';
import { checkModeratorAddress } from '../lib/address-check';
import { checkNewFormat } from '../lib/format-names';
import { ChainRolesReader, type FormatList } from '../roles';
import { allowFormat, demoteModerator, pageChain, promoteModerator, retireFormat, ROLES_WRITE_ABI, type ViewChain } from '../staff-chain';
import { h, replaceChildren, statusLine } from '../ui/dom';

export const NO_ROLES_CONTRACT = 'No roles contract is configured in this build, so moderators and formats cannot be changed here.';

/** The roles contract's administration calls. */
export const ADMIN_ABI = ROLES_WRITE_ABI;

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

/** What the view reads of the roles contract. */
export interface RolesLists {
  moderators(): Promise<string[]>;
  formats(): Promise<FormatList>;
}

function moderatorsSection(ctx: AppContext, roles: string, chain: ViewChain, reader: RolesLists): HTMLElement {
  const state = h('p', { class: 'view-state', id: 'admin-moderators-state' }, 'Reading the moderators…');
  const list = h('ul', { class: 'tags', id: 'admin-moderators' });
  const note = statusLine('note');
  note.id = 'admin-moderators-note';
  const input = h('input', { id: 'admin-moderator-address', placeholder: '0x… address', autocomplete: 'off', spellcheck: 'false' });
  const promote = h('button', { id: 'admin-promote' }, 'Promote');
  let current: string[] = [];
  const load = async () => {
    try {
      current = await reader.moderators();
      state.textContent = current.length === 0 ? 'Nobody moderates yet.' : `${current.length} moderator${current.length === 1 ? '' : 's'}`;
      replaceChildren(
        list,
        current.map((m) =>
          h('li', { class: 'tag', 'data-address': m }, h('code', {}, m), ' ', h('button', { class: 'small demote', onclick: () => void demote(m) }, 'Demote')),
        ),
      );
    } catch (e) {
      state.textContent = unreadableText('The moderators', e);
      replaceChildren(list);
    }
  };
  const run = (fn: () => Promise<string>) => runInto(note, 'The change could not be sent.')(fn).then(load);
  const demote = (m: string) =>
    run(async () => {
      await demoteModerator(chain.writer(), roles, m);
      return `${m} no longer moderates.`;
    });
  promote.addEventListener('click', () =>
    void run(async () => {
      const checked = checkModeratorAddress(input.value, current);
      if (!checked.ok) return checked.message;
      await promoteModerator(chain.writer(), roles, checked.address);
      input.value = '';
      return `${checked.address} now moderates.`;
    }),
  );
  void load();
  return h('section', { class: 'admin-part' }, h('h3', {}, 'Moderators'), state, list, h('div', { class: 'actions' }, input, promote), note);
}

function formatsSection(roles: string, chain: ViewChain, reader: RolesLists | null): HTMLElement {
  const state = h('p', { class: 'view-state', id: 'admin-formats-state' });
  const note = statusLine('note');
  note.id = 'admin-formats-note';
  const list = h('ul', { class: 'tags', id: 'admin-formats' });
  const retiredList = h('ul', { class: 'tags', id: 'admin-formats-retired' });
  let allowed: string[] = [];
  let retired: string[] = [];
  const draw = () => {
    replaceChildren(
      list,
      allowed.map((f) => h('li', { class: 'tag', 'data-format': f }, h('span', {}, f), reader ? h('button', { class: 'small', onclick: () => void retire(f) }, 'Retire') : null)),
    );
    replaceChildren(retiredList, retired.map((f) => h('li', { class: 'tag retired' }, f)));
  };
  const load = async () => {
    if (!reader) {
      allowed = [...ALLOWED_FORMATS];
      draw();
      return;
    }
    try {
      ({ allowed, retired } = await reader.formats());
      state.textContent = '';
    } catch (e) {
      allowed = [];
      retired = [];
      state.textContent = unreadableText('The allowed formats', e);
    }
    draw();
  };
  const run = (fn: () => Promise<string>) => runInto(note, 'The change could not be sent.')(fn).then(load);
  const retire = (name: string) =>
    run(async () => {
      await retireFormat(chain.writer(), roles, name);
      return `"${name}" retired.`;
    });
  const input = h('input', { id: 'admin-format-name', placeholder: 'Format name' });
  const add = () =>
    run(async () => {
      const checked = checkNewFormat(input.value, allowed, retired);
      if (!checked.ok) return checked.message;
      await allowFormat(chain.writer(), roles, checked.name);
      input.value = '';
      return `"${checked.name}" allowed.`;
    });
  void load();
  return h(
    'section',
    { class: 'admin-part' },
    h('h3', {}, 'Allowed formats'),
    state,
    list,
    reader ? h('div', { class: 'actions' }, input, h('button', { id: 'admin-format-add', onclick: () => void add() }, 'Allow format')) : null,
    note,
    reader ? h('h4', {}, 'Retired formats') : null,
    reader ? retiredList : null,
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

export function renderAdministration(
  ctx: AppContext,
  roles: string,
  chain: ViewChain = pageChain(ctx),
  reader: RolesLists | null = deployed(roles) ? new ChainRolesReader(roles, RPC_URLS, ctx.http) : null,
): HTMLElement {
  const writable = deployed(roles) && reader !== null;
  return h(
    'section',
    { class: 'view', id: 'view-administration' },
    h('h1', {}, 'Administration'),
    writable ? null : h('p', { class: 'hint', id: 'admin-no-roles' }, NO_ROLES_CONTRACT),
    writable ? moderatorsSection(ctx, roles, chain, reader) : null,
    formatsSection(roles, chain, writable ? reader : null),
    tagsSection(ctx),
  );
}

export function render(ctx: AppContext): HTMLElement {
  return renderAdministration(ctx, CONTRACTS.roles);
}
