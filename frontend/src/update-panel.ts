// The update panel, opened from the version in the header: the published
// version, the AppImage swap with its progress and cancel rules, and the
// diagnostics copy.
import { messageOr } from './bridge';
import { APP_VERSION, CHAIN_ID, CONTRACTS, GATEWAY_ORIGIN, RPC_URLS } from './config';
import type { AppContext } from './context';
import { buildDiagnostics, copyText } from './diagnostics';
import { nextUpdateProgress, sentence, updatePhaseText, updateSummary, type UpdateProgress } from './lib/update-state';
import { h, replaceChildren, statusLine } from './ui/dom';
import { openPanel } from './ui/panel';

export function openUpdatePanel(ctx: AppContext): void {
  let running = false;
  let progressShown: UpdateProgress | null = null;
  const panel = openPanel({
    title: `Quillmarsh ${APP_VERSION}`,
    id: 'update-panel',
    beforeClose: () => {
      if (!running) return true;
      if (progressShown && !progressShown.cancellable) return false;
      ctx.invoke('cancel_desktop_update').catch(() => {});
      return true;
    },
  });
  // One line per sentence group: a reason from elsewhere never runs into the next.
  const state = statusLine('status lines');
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
    ctx.invoke<unknown>('desktop_update_target'),
  ]).then(([manifest, target]) => {
    const summary = updateSummary(manifest, target, APP_VERSION);
    if (summary.offer) {
      const apply = h('button', { class: 'primary', id: 'update-apply' }, 'Replace this AppImage');
      apply.addEventListener('click', () => void runUpdate(apply));
      replaceChildren(actions, apply, h('p', { class: 'hint' }, 'Replaces this AppImage, then quits and reopens. The library stays. You unlock the wallet again.'));
    }
    state.textContent = summary.text;
  });

  async function runUpdate(apply: HTMLButtonElement) {
    running = true;
    panel.setBusy(true);
    apply.disabled = true;
    progress.hidden = false;
    let unlisten: (() => void) | null = null;
    try {
      unlisten = await ctx.listen<unknown>('desktop-update-progress', (payload) => {
        const p = (progressShown = nextUpdateProgress(progressShown, payload));
        if (p.total !== null && p.total > 0) {
          progress.max = p.total;
          progress.value = Math.min(p.received ?? 0, p.total);
        }
        state.textContent = updatePhaseText(p.phase);
        const closer = panel.root.querySelector<HTMLButtonElement>('.panel-close');
        if (closer) closer.disabled = !p.cancellable;
      });
      await ctx.invoke('apply_desktop_update', args);
      state.textContent = 'Restarting…';
    } catch (e) {
      const why = messageOr(e, '');
      state.textContent = `${why === '' ? 'The update stopped.' : sentence(`The update stopped: ${why}`)}\nPress "Replace this AppImage" to try again.`;
      apply.disabled = false;
    } finally {
      unlisten?.();
      running = false;
      progressShown = null;
      panel.setBusy(false);
    }
  }
}
