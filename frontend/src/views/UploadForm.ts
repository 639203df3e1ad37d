// The upload view: a new release's fields and its album folder, brought into
// the library with the person's consent.
import type { AppContext } from '../context';
import { failureText, pickAlbumFolder, type AlbumFolder } from '../library-folder';
import { h, replaceChildren, statusLine } from '../ui/dom';
import { LOCAL_IPFS_DOWN, uploadFormError } from '../upload-form-helpers';

const FORMATS = ['FLAC', 'MP3 320', 'MP3 V0', 'WAV'];
const LICENSES = ['All rights reserved', 'CC BY 4.0', 'CC BY-SA 4.0', 'CC BY-NC 4.0', 'CC0 1.0'];

function field(label: string, input: HTMLElement): HTMLElement {
  return h('label', { class: 'field' }, h('span', {}, label), input);
}

export function render(ctx: AppContext): HTMLElement {
  const artist = h('input', { id: 'upload-artist', autocomplete: 'off' });
  const album = h('input', { id: 'upload-album', autocomplete: 'off' });
  const format = h('select', { id: 'upload-format' }, h('option', { value: '' }, 'Choose…'), FORMATS.map((f) => h('option', { value: f }, f)));
  const license = h('select', { id: 'upload-license' }, h('option', { value: '' }, 'Choose…'), LICENSES.map((l) => h('option', { value: l }, l)));
  const tags = h('input', { id: 'upload-tags', placeholder: 'comma separated' });
  const folderText = h('span', { class: 'folder', id: 'upload-folder' }, 'No folder chosen');
  const files = h('ul', { class: 'file-list' });
  const phase = statusLine();
  phase.id = 'upload-phase';
  let folder: AlbumFolder | null = null;

  const pick = h('button', { id: 'upload-pick' }, 'Choose album folder…');
  pick.addEventListener('click', async () => {
    pick.disabled = true;
    try {
      folder = await pickAlbumFolder(ctx.invoke, ctx.desktop, (t) => (phase.textContent = t));
      folderText.textContent = folder.path + (folder.linked ? ' (linked into the library)' : '');
      replaceChildren(files, folder.files.slice(0, 200).map((f) => h('li', {}, f.relativePath, h('span', { class: 'size' }, ` ${(f.size / 1048576).toFixed(1)} MiB`))));
      phase.textContent = `${folder.files.length} files.`;
    } catch (e) {
      phase.textContent = failureText(e, 'Could not open the folder picker.');
    } finally {
      pick.disabled = false;
    }
  });

  const submitNote = statusLine();
  submitNote.id = 'upload-note';
  const submit = h('button', { class: 'primary', id: 'upload-submit', type: 'submit' }, 'Submit release');
  const form = h('form', { class: 'form upload-form', novalidate: true },
    field('Artist', artist), field('Album', album), field('Format', format), field('License', license), field('Tags', tags),
    h('div', { class: 'field' }, h('span', {}, 'Album folder'), h('div', {}, pick, ' ', folderText)),
    files, phase, h('div', { class: 'actions' }, submit), submitNote);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const problem = uploadFormError({ artist: artist.value, album: album.value, format: format.value, license: license.value, folder: folder?.path ?? null });
    if (problem) {
      submitNote.textContent = problem;
      return;
    }
    if (!ctx.store.get().ipfs.status?.live) {
      submitNote.textContent = LOCAL_IPFS_DOWN;
      return;
    }
    submit.disabled = true;
    try {
      const { addAlbumByPath } = await import('../FormatPicker');
      const added = await addAlbumByPath(ctx.invoke, ctx.http, ctx.desktop, folder!.path, (t) => (submitNote.textContent = t));
      submitNote.textContent =
        `Added to the local IPFS node: ${added.cid}` + (added.cover ? `, cover ${added.cover.cid}` : '') +
        '. Publishing releases to the catalogue is not part of this build yet.';
    } catch (err) {
      submitNote.textContent = failureText(err, 'Could not add the album to local IPFS.');
    } finally {
      submit.disabled = false;
    }
  });
  return h('section', { class: 'view', id: 'view-upload' }, h('h1', {}, 'Upload'), form);
}
