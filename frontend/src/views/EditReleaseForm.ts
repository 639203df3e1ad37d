// Editing a release the person uploaded: tags, tracklist and cover (by CID,
// or an image from a folder added to the local node). Loaded on first use.
import { addCoverImage, coverChoices, EDITED, NO_IMAGE, submitEdit } from '../amend';
import type { Release } from '../catalogue';
import type { AppContext } from '../context';
import { failureText, pickAlbumFolder, type AlbumFile } from '../library-folder';
import type { WalletStatus } from '../store';
import { h, replaceChildren, statusLine } from '../ui/dom';
import { sessionDid } from '../ceramic/session';
import { showSessionExpired } from './session-expired';

function field(label: string, input: HTMLElement): HTMLElement {
  return h('label', { class: 'field' }, h('span', {}, label), input);
}

/** The form for one release; onDone runs after the edit is in the catalogue. */
export function render(ctx: AppContext, release: Release, onDone: () => void, onClose: () => void): HTMLElement {
  const tags = h('input', { class: 'edit-tags', autocomplete: 'off', placeholder: 'comma separated' });
  tags.value = release.tags.join(', ');
  const tracklist = h('textarea', { class: 'edit-tracklist', rows: 6, placeholder: 'one title a line' });
  tracklist.value = (release.tracklist ?? []).join('\n');
  const cover = h('input', { class: 'edit-cover', autocomplete: 'off', placeholder: 'CID, or empty for none' });
  cover.value = release.cover ?? '';
  const note = statusLine();
  note.classList.add('edit-note');

  // Cover by file: an image from a picked folder, added and pinned, fills the CID.
  const images = h('select', { class: 'edit-cover-images', hidden: true });
  const addImage = h('button', { type: 'button', class: 'small', hidden: true }, 'Use this image');
  let picked: { path: string; images: AlbumFile[] } | null = null;
  const pickImage = h('button', { type: 'button', class: 'small' }, 'Choose cover image…');
  pickImage.addEventListener('click', async () => {
    pickImage.disabled = true;
    try {
      const folder = await pickAlbumFolder(ctx.invoke, ctx.desktop, (t) => (note.textContent = t));
      const choices = coverChoices(folder.files);
      if (choices.length === 0) {
        note.textContent = NO_IMAGE;
        return;
      }
      picked = { path: folder.path, images: choices };
      replaceChildren(images, choices.map((f, i) => h('option', { value: String(i) }, f.relativePath)));
      images.hidden = false;
      addImage.hidden = false;
      note.textContent = '';
    } catch (e) {
      note.textContent = failureText(e, 'Could not open the folder picker.');
    } finally {
      pickImage.disabled = false;
    }
  });
  addImage.addEventListener('click', async () => {
    const image = picked?.images[Number(images.value)];
    if (!picked || !image) return;
    addImage.disabled = true;
    note.textContent = 'Adding the cover…';
    try {
      const { pin, COVER_PIN_NAME } = await import('../FormatPicker');
      cover.value = await addCoverImage(ctx.invoke, (cid, name) => pin(ctx.http, cid, name), picked.path, image, COVER_PIN_NAME);
      note.textContent = 'Cover added; save to publish it.';
    } catch (e) {
      note.textContent = failureText(e, 'Could not add the cover to local IPFS.');
    } finally {
      addImage.disabled = false;
    }
  });

  const save = h('button', { class: 'primary edit-save', type: 'submit' }, 'Save changes');
  const close = h('button', { type: 'button', onclick: () => onClose() }, 'Close');
  const form = h('form', { class: 'form edit-release-form', novalidate: true },
    h('h2', {}, `Edit ${release.album || '(untitled)'} — ${release.artist}`),
    field('Tags', tags), field('Tracklist', tracklist), field('Cover', cover),
    h('div', { class: 'field' }, h('span', {}, 'Cover image'), h('div', {}, pickImage, ' ', images, ' ', addImage)),
    h('div', { class: 'actions' }, save, close), note);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    save.disabled = true;
    try {
      await submitEdit(
        {
          walletStatus: () => ctx.invoke<WalletStatus>('wallet_status').catch(() => null),
          hasSession: (address) => sessionDid(address) !== null,
          catalogue: ctx.catalogue,
          now: () => new Date(),
        },
        release,
        { tags: tags.value, tracklist: tracklist.value, cover: cover.value },
        (t) => (note.textContent = t),
      );
      note.textContent = EDITED;
      onDone();
    } catch (err) {
      if (!showSessionExpired(ctx, note, err)) note.textContent = failureText(err, 'Could not edit the release.');
    } finally {
      save.disabled = false;
    }
  });
  return form;
}
