// The library folder panel: where the library is, and changing it.
import { messageOr } from './bridge';
import type { AppContext } from './context';
import { changeLibraryRoot, loadLibraryRoot } from './library-folder';
import { h, statusLine } from './ui/dom';
import { openPanel } from './ui/panel';

export function openLibraryPanel(ctx: AppContext): void {
  const panel = openPanel({ title: 'Library folder', id: 'library-panel' });
  const where = h('code', { id: 'library-root' }, '…');
  const note = statusLine();
  const change = h('button', { class: 'primary', id: 'library-change' }, 'Change…');
  panel.body.append(
    h('p', {}, 'Albums you add and download are kept in this folder, and the local IPFS node keeps its data here.'),
    h('p', {}, where),
    h('div', { class: 'actions' }, change),
    note,
  );
  let root: string | null = null;
  const load = async () => {
    try {
      root = await loadLibraryRoot(ctx.invoke, ctx.desktop);
      where.textContent = root ?? 'No library folder is set.';
    } catch (e) {
      where.textContent = '';
      note.textContent = messageOr(e, 'Could not load the library folder.');
      change.disabled = !ctx.desktop;
    }
  };
  change.addEventListener('click', async () => {
    panel.setBusy(true);
    change.disabled = true;
    note.textContent = 'Waiting for the folder…';
    try {
      const next = await changeLibraryRoot(ctx.invoke, ctx.desktop, root);
      if (next === null) {
        note.textContent = 'Folder selection cancelled.';
      } else {
        root = next;
        where.textContent = next;
        note.textContent = 'The library folder is changed.';
        ctx.restartNodes();
      }
    } catch (e) {
      note.textContent = messageOr(e, 'Could not change the library folder.');
    } finally {
      change.disabled = false;
      panel.setBusy(false);
    }
  });
  void load();
}
