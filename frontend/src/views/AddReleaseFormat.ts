// Adding a further format to a release the person uploaded, from another
// album folder; only the allowed formats it does not have yet are offered.
// Loaded on first use.
import { FORMAT_ADDED, formatsLeft, NO_FORMAT_LEFT, submitFormat } from '../amend';
import type { Release } from '../catalogue';
import { unreadableText } from '../chain-text';
import type { AppContext } from '../context';
import { failureText, pickAlbumFolder, type AlbumFolder } from '../library-folder';
import type { WalletStatus } from '../store';
import { h, replaceChildren, statusLine } from '../ui/dom';
import { sessionDid } from '../ceramic/session';
import { showSessionExpired } from './session-expired';

export function render(ctx: AppContext, release: Release, onDone: () => void, onClose: () => void): HTMLElement {
  const holder = h('div', { class: 'add-format' }, h('p', { class: 'status format-note' }, 'Reading the allowed formats…'));
  const close = h('button', { type: 'button', onclick: () => onClose() }, 'Close');
  const title = h('h2', {}, `Add a format to ${release.album || '(untitled)'} — ${release.artist}`);
  // The roles contract's list when one is deployed: a retired format is not offered.
  void ctx.formats.list().then(
    ({ allowed }) => replaceChildren(holder, form(ctx, release, allowed, title, close, onDone)),
    (e) => {
      const note = h('p', { class: 'status format-note' }, unreadableText('The allowed formats', e));
      replaceChildren(holder, h('div', { class: 'form add-format-form' }, title, note, h('div', { class: 'actions' }, close)));
    },
  );
  return holder;
}

function form(ctx: AppContext, release: Release, allowed: readonly string[], title: HTMLElement, close: HTMLElement, onDone: () => void): HTMLElement {
  const left = formatsLeft(release, allowed);
  const note = statusLine();
  note.classList.add('format-note');
  if (left.length === 0) {
    note.textContent = NO_FORMAT_LEFT;
    return h('div', { class: 'form add-format-form' }, title, note, h('div', { class: 'actions' }, close));
  }
  const format = h('select', { class: 'format-name' }, h('option', { value: '' }, 'Choose…'), left.map((f) => h('option', { value: f }, f)));
  const folderText = h('span', { class: 'folder' }, 'No folder chosen');
  let folder: AlbumFolder | null = null;
  const pick = h('button', { type: 'button' }, 'Choose album folder…');
  pick.addEventListener('click', async () => {
    pick.disabled = true;
    try {
      folder = await pickAlbumFolder(ctx.invoke, ctx.desktop, (t) => (note.textContent = t));
      folderText.textContent = folder.path + (folder.linked ? ' (linked into the library)' : '');
      note.textContent = `${folder.files.length} file${folder.files.length === 1 ? '' : 's'}.`;
    } catch (e) {
      note.textContent = failureText(e, 'Could not open the folder picker.');
    } finally {
      pick.disabled = false;
    }
  });
  const submit = h('button', { class: 'primary format-submit', type: 'submit' }, 'Add format');
  const formEl = h('form', { class: 'form add-format-form', novalidate: true }, title,
    h('label', { class: 'field' }, h('span', {}, 'Format'), format),
    h('div', { class: 'field' }, h('span', {}, 'Album folder'), h('div', {}, pick, ' ', folderText)),
    h('div', { class: 'actions' }, submit, close), note);
  formEl.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (format.value === '') {
      note.textContent = 'Choose a format.';
      return;
    }
    if (!folder) {
      note.textContent = 'Choose the album folder of that format.';
      return;
    }
    submit.disabled = true;
    try {
      const { addAlbumByPath } = await import('../FormatPicker');
      const done = await submitFormat(
        {
          walletStatus: () => ctx.invoke<WalletStatus>('wallet_status').catch(() => null),
          hasSession: (address) => sessionDid(address) !== null,
          catalogue: ctx.catalogue,
          now: () => new Date(),
          addAlbum: (path, onPhase) => addAlbumByPath(ctx.invoke, ctx.http, ctx.desktop, path, onPhase),
        },
        release,
        format.value,
        folder.path,
        allowed,
        (t) => (note.textContent = t),
      );
      note.textContent = `${FORMAT_ADDED} ${done.cid}`;
      onDone();
    } catch (err) {
      if (!showSessionExpired(ctx, note, err)) note.textContent = failureText(err, 'Could not add the format.');
    } finally {
      submit.disabled = false;
    }
  });
  return formEl;
}
