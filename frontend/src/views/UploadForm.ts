// The upload view: a new release's fields and its album folder, brought into
// the library with the person's consent.
import { messageOr } from '../bridge';
import { unreadableText } from '../chain-text';
import type { AppContext } from '../context';
import { failureText, pickAlbumFolder, type AlbumFolder } from '../library-folder';
import { append, h, replaceChildren, statusLine, VIEW_SHOWN } from '../ui/dom';
import { alreadyUploadedText, AWAITS_MODERATION, LOCAL_IPFS_DOWN, phaseText, submissionKey, uploadFormError } from '../upload-form-helpers';
import { sizeText } from '../lib/size-text';
import { renderFillFromPage } from '../fill-from-page';
import { renderStaffUpload } from '../staff-upload-control';
import { submitRelease, uploadedText } from '../publish';
import type { WalletStatus } from '../store';
import { sessionDid } from '../ceramic/session';
import { showSessionExpired } from './session-expired';

const LICENSES = ['All rights reserved', 'CC BY 4.0', 'CC BY-SA 4.0', 'CC BY-NC 4.0', 'CC0 1.0'];

function field(label: string, input: HTMLElement): HTMLElement {
  return h('label', { class: 'field' }, h('span', {}, label), input);
}

export function render(ctx: AppContext): HTMLElement {
  const artist = h('input', { id: 'upload-artist', autocomplete: 'off' });
  const album = h('input', { id: 'upload-album', autocomplete: 'off' });
  const format = h('select', { id: 'upload-format' }, h('option', { value: '' }, 'Choose…'));
  const formatState = h('span', { class: 'hint', id: 'upload-format-state' }, 'Reading the allowed formats…');
  // The roles contract's list when one is deployed: a retired format is not
  // offered. Read each time the view opens, as an administrator may have
  // changed it since: nothing is offered until the answer, only the latest
  // read counts, and a failed one offers nothing. A format chosen before
  // stays chosen while it is still allowed.
  let formatsRead = 0;
  let reading = false;
  let chosen = '';
  const readFormats = () => {
    const read = ++formatsRead;
    if (!reading) chosen = format.value;
    reading = true;
    replaceChildren(format, h('option', { value: '' }, 'Choose…'));
    formatState.textContent = 'Reading the allowed formats…';
    const offer = (names: readonly string[], state: string) => {
      if (read !== formatsRead) return;
      reading = false;
      append(format, names.map((f) => h('option', { value: f }, f)));
      format.value = names.includes(chosen) ? chosen : '';
      formatState.textContent = state;
    };
    void ctx.formats.list().then(
      ({ allowed }) => offer(allowed, allowed.length === 0 ? 'No format is allowed at the moment.' : ''),
      (e) => offer([], unreadableText('The allowed formats', e)),
    );
  };
  const license = h('select', { id: 'upload-license' }, h('option', { value: '' }, 'Choose…'), LICENSES.map((l) => h('option', { value: l }, l)));
  const tags = h('input', { id: 'upload-tags', placeholder: 'comma separated' });
  const fill = renderFillFromPage(ctx.invoke, ctx.desktop, { artist, album, tags });
  const folderText = h('span', { class: 'folder', id: 'upload-folder' }, 'No folder chosen');
  const files = h('ul', { class: 'file-list' });
  const phase = statusLine();
  phase.id = 'upload-phase';
  let folder: AlbumFolder | null = null;

  // Not a submit button: Enter in a text field submits the form and must never open a dialog.
  const pick = h('button', { id: 'upload-pick', type: 'button' }, 'Choose album folder…');
  pick.addEventListener('click', async () => {
    pick.disabled = true;
    try {
      folder = await pickAlbumFolder(ctx.invoke, ctx.desktop, (t) => (phase.textContent = t));
      folderText.textContent = folder.path + (folder.linked ? ' (linked into the library)' : '');
      replaceChildren(files, folder.files.slice(0, 200).map((f) => h('li', {}, f.relativePath, h('span', { class: 'size' }, ` ${sizeText(f.size)}`))));
      phase.textContent = `${folder.files.length} file${folder.files.length === 1 ? '' : 's'}.`;
      clearSolvedProblem();
    } catch (e) {
      phase.textContent = failureText(e, 'Could not open the folder picker.');
    } finally {
      pick.disabled = false;
    }
  });

  const submitNote = statusLine();
  submitNote.id = 'upload-note';
  const next = h('div', { class: 'next-step', id: 'upload-next', hidden: true },
    h('p', {}, AWAITS_MODERATION),
    h('button', { type: 'button', class: 'small', onclick: () => ctx.showView('my-uploads') }, 'Open My uploads'));
  // The last release published from this form: the same fields and folder
  // again would be a second, identical release.
  let published: { key: string; cid: string } | null = null;
  let submitting = false;
  let shownProblem: string | null = null;
  const submit = h('button', { class: 'primary', id: 'upload-submit', type: 'submit' }, 'Submit release');
  const form = h('form', { class: 'form upload-form', novalidate: true }, fill.element,
    field('Artist', artist), field('Album', album), field('Format', h('span', {}, format, ' ', formatState)), field('License', license), field('Tags', tags),
    h('div', { class: 'field' }, h('span', {}, 'Album folder'), h('div', {}, pick, ' ', folderText)),
    files, phase, h('div', { class: 'actions' }, submit), submitNote, next,
    renderStaffUpload(ctx, () => ({ folder: folder?.path ?? null, pinName: [artist.value, album.value].map((v) => v.trim()).filter(Boolean).join(' – '), cover: fill.cover() })));
  function clearSolvedProblem() {
    if (shownProblem !== null && submitNote.textContent === shownProblem && uploadFormError(current()) !== shownProblem) {
      submitNote.textContent = '';
      shownProblem = null;
    }
  }
  const current = () => ({ artist: artist.value, album: album.value, format: format.value, license: license.value, tags: tags.value, folder: folder?.path ?? null });
  // A check's message goes once its fields are filled, not at the next press.
  form.addEventListener('input', clearSolvedProblem);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    // One submission at a time, whatever presses or Enter keys arrive meanwhile.
    if (submitting) return;
    const problem = uploadFormError(current());
    if (problem) {
      submitNote.textContent = shownProblem = problem;
      return;
    }
    const key = submissionKey(current());
    if (published && published.key === key) {
      submitNote.textContent = alreadyUploadedText(published.cid);
      return;
    }
    if (!ctx.store.get().ipfs.status?.live) {
      submitNote.textContent = LOCAL_IPFS_DOWN;
      return;
    }
    submitting = true;
    submit.disabled = true;
    next.hidden = true;
    const albumSize = folder ? { files: folder.files.length, size: sizeText(folder.files.reduce((n, f) => n + f.size, 0)) } : null;
    let phaseName = 'Checking the wallet and the sign-in…';
    let phaseStart = Date.now();
    const showPhase = () => (submitNote.textContent = phaseText(phaseName, (Date.now() - phaseStart) / 1000, albumSize));
    showPhase();
    const ticker = setInterval(showPhase, 1000);
    try {
      const { addAlbumByPath } = await import('../FormatPicker');
      const done = await submitRelease(
        {
          signedIn: () => ctx.store.get().signedIn,
          walletStatus: () => ctx.invoke<WalletStatus>('wallet_status').catch(() => null),
          hasSession: (address) => sessionDid(address) !== null,
          addAlbum: (path, onPhase) => addAlbumByPath(ctx.invoke, ctx.http, ctx.desktop, path, onPhase),
          addManifest: async (manifestJson, pinName) => {
            const added = await ctx.invoke<{ cid?: unknown } | null>('kubo_add_chunk_manifest', { manifestJson, pinName });
            return added && typeof added.cid === 'string' ? added.cid : '';
          },
          catalogue: ctx.catalogue,
          now: () => new Date(),
        },
        { artist: artist.value, album: album.value, format: format.value, license: license.value, tags: tags.value },
        folder!.path,
        (t) => {
          phaseName = t;
          phaseStart = Date.now();
          showPhase();
        },
      );
      clearInterval(ticker);
      published = { key, cid: done.cid };
      submitNote.textContent = uploadedText(done.cid);
      next.hidden = false;
      // The uploader's own folder can serve previews once the release is
      // published and hosting is on; the upload stands when the record fails.
      ctx
        .invoke('preview_map_record', { contentHash: done.doc.contentHash, dir: folder!.path, subdir: null })
        .catch((e) => console.warn(`preview_map_record: ${messageOr(e, 'failed')}`));
    } catch (err) {
      clearInterval(ticker);
      if (!showSessionExpired(ctx, submitNote, err)) submitNote.textContent = failureText(err, 'Could not add the album to local IPFS.');
    } finally {
      clearInterval(ticker);
      submitting = false;
      submit.disabled = false;
    }
  });
  const view = h('section', { class: 'view', id: 'view-upload' }, h('h1', {}, 'Upload'), form);
  view.addEventListener(VIEW_SHOWN, readFormats);
  return view;
}
