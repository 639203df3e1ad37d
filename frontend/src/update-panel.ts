// The update panel, opened from the version in the header: the published
// version, the AppImage swap with its progress and cancel rules, and the
// diagnostics copy.
import { errorText } from './bridge';
import { APP_VERSION, CHAIN_ID, CONTRACTS, GATEWAY_ORIGIN, RPC_URLS } from './config';
import type { AppContext } from './context';
import { buildDiagnostics, copyText } from './diagnostics';
import { manifestVersion, newerThan } from './lib/version';
import { h, replaceChildren, statusLine } from './ui/dom';
import { openPanel } from './ui/panel';

interface Target {
  kind: string;
  ready: boolean;
  reason: string;
}

/** While these phases run the swap cannot be stopped, nor the panel closed. */
export const UNCANCELLABLE = new Set(['replacing', 'restarting']);

export function openUpdatePanel(ctx: AppContext): void {
  let running = false;
  let phase = '';
  const panel = openPanel({
    title: `Quillmarsh ${APP_VERSION}`,
    id: 'update-panel',
    beforeClose: () => {
      if (!running) return true;
      if (UNCANCELLABLE.has(phase)) return false;
      ctx.invoke('cancel_desktop_update').catch(() => {});
      return true;
    },
  });
  const state = statusLine();
  state.id = 'update-state';
  const actions = h('div', { class: 'actions' });
  const progress = h('progress', { id: 'update-progress', max: 1, value: 0, hidden: true });
  const copyNote = statusLine();
  copyNote.id = 'diagnostics-note';
  const copy = h('button', { id: 'diagnostics-copy' }, 'Copy diagnostics');
  copy.addEventListener('click', async () => {
    const report = buildDiagnostics(ctx, { appVersion: APP_VERSION, chainId: CHAIN_ID, gatewayHost: new URL(GATEWAY_ORIGIN).host });
    copyNote.textContent = (await copyText(report)) ? 'Copied.' : 'Copy failed.';
  });
  panel.body.append(
    h('h3', {}, 'Updates'),
    state,
    progress,
    actions,
    h('h3', {}, 'Diagnostics'),
    h('p', { class: 'hint' }, 'A report of this program, its nodes and its folders, for a bug report. It holds no keys or passwords.'),
    h('div', { class: 'actions' }, copy),
    copyNote,
  );
  if (!ctx.desktop) {
    state.textContent = 'Updates are part of the desktop app.';
    return;
  }
  state.textContent = 'Looking for a newer version…';
  const args = { contractAddress: CONTRACTS.updates, rpcUrls: RPC_URLS };
  void Promise.allSettled([
    ctx.invoke<unknown>('fetch_desktop_latest_manifest', args),
    ctx.invoke<Target>('desktop_update_target'),
  ]).then(([manifest, target]) => {
    const published = manifest.status === 'fulfilled' ? manifestVersion(manifest.value) : null;
    const t = target.status === 'fulfilled' ? target.value : null;
    const lines: string[] = [];
    if (manifest.status === 'rejected') lines.push(`The published version could not be read: ${errorText(manifest.reason)}`);
    else if (!published) lines.push('The published version list names no version for Linux.');
    const newer = published !== null && newerThan(published, APP_VERSION);
    if (published && !newer) lines.push(`This is the newest version (${published} is published).`);
    if (newer && t?.ready) {
      lines.push(`Version ${published} is available.`);
      const apply = h('button', { class: 'primary', id: 'update-apply' }, 'Replace this AppImage');
      apply.addEventListener('click', () => void runUpdate(apply));
      replaceChildren(actions, apply, h('p', { class: 'hint' }, 'Replaces this AppImage, then quits and reopens. The library stays. You unlock the wallet again.'));
    } else {
      if (newer) lines.push(`Version ${published} is available.`);
      if (!t) lines.push(`Whether this copy can update itself is unknown: ${target.status === 'rejected' ? errorText(target.reason) : ''}`);
      else if (t.reason) lines.push(t.reason);
      else if (!t.ready) lines.push('This copy was not started from an AppImage, so it cannot replace itself.');
    }
    state.textContent = lines.join(' ');
  });

  async function runUpdate(apply: HTMLButtonElement) {
    running = true;
    panel.setBusy(true);
    apply.disabled = true;
    progress.hidden = false;
    let unlisten: (() => void) | null = null;
    try {
      unlisten = await ctx.listen<{ phase: string; received: number; total: number }>('desktop-update-progress', (p) => {
        phase = String(p.phase ?? '');
        if (p.total > 0) {
          progress.max = p.total;
          progress.value = Math.min(p.received, p.total);
        }
        state.textContent = `Update: ${phase}…`;
        const closer = panel.root.querySelector<HTMLButtonElement>('.panel-close');
        if (closer) closer.disabled = UNCANCELLABLE.has(phase);
      });
      await ctx.invoke('apply_desktop_update', args);
      state.textContent = 'Restarting…';
    } catch (e) {
      state.textContent = `The update stopped: ${errorText(e)}`;
      apply.disabled = false;
    } finally {
      unlisten?.();
      running = false;
      phase = '';
      panel.setBusy(false);
    }
  }
}
