// The staff direct upload in the upload form: offered only while the unlocked
// wallet is one of the compiled-in staff addresses.
import { messageOr } from './bridge';
import type { AppContext } from './context';
import type { CoverImage } from './fill-from-page';
import { failureText } from './library-folder';
import { h, statusLine } from './ui/dom';
import { ethereumProvider } from './wallet-provider';

export interface StaffSource {
  folder: string | null;
  pinName: string;
  cover: CoverImage | null;
}

export function renderStaffUpload(ctx: AppContext, source: () => StaffSource): HTMLElement {
  const button = h('button', { type: 'button', id: 'upload-staff', hidden: true }, 'Upload to the catalog store (staff)');
  const note = statusLine();
  note.id = 'upload-staff-note';
  const box = h('div', { class: 'staff-upload' }, button, note);
  // The module with the staff list is loaded with the form; the check itself is cheap.
  void import('./FormatPicker').then(({ isStaff }) => {
    ctx.store.subscribe((s) => {
      button.hidden = !(s.wallet?.unlocked && isStaff(s.wallet.address));
    });
  });
  button.addEventListener('click', async () => {
    const src = source();
    if (!src.folder) {
      note.textContent = 'Album folder is required';
      return;
    }
    button.disabled = true;
    try {
      const { staffUploadAlbum } = await import('./FormatPicker');
      const out = await staffUploadAlbum(
        {
          invoke: ctx.invoke,
          desktop: ctx.desktop,
          wallet: ctx.store.get().wallet,
          sign: async (message, address) => {
            const provider = ethereumProvider();
            if (!provider) throw new Error('The wallet provider is not ready.');
            return provider.request({ method: 'personal_sign', params: [message, address] });
          },
        },
        { path: src.folder, pinName: src.pinName, cover: src.cover },
        (t) => (note.textContent = t),
      );
      note.textContent = `Uploaded to the catalog store: ${out.cid}` + (out.coverCid ? `, cover ${out.coverCid}` : '') + '.';
    } catch (e) {
      note.textContent = failureText(e, 'Could not upload to the catalog store.');
    } finally {
      button.disabled = false;
    }
  });
  return box;
}
