// Desktop preferences: the uplink and preview hosting, the IPFS node, and the
// wallet's two preferences. A command this build lacks shows its own answer.
import { errorText } from '../bridge';
import type { AppContext } from '../context';
import { h, replaceChildren, statusLine } from '../ui/dom';
import { openPanel } from '../ui/panel';
import { refreshWallet, setAutoSendRewards, setConfirmSignatures } from '../wallet';

interface Uplink {
  measuredKbits: number | null;
  measuredAt: number | null;
  overrideKbits: number | null;
  cap: number;
  testing: boolean;
}

export function openPrefsPanel(ctx: AppContext): void {
  const panel = openPanel({ title: 'Preferences', id: 'prefs-panel' });
  if (!ctx.desktop) {
    panel.body.append(h('p', {}, 'These preferences belong to the desktop app.'));
    return;
  }
  const node = h('p', { id: 'prefs-node' }, 'Reading the IPFS node…');
  const uplink = h('p', { id: 'prefs-uplink' }, 'Reading the uplink…');
  const override = h('input', { type: 'number', id: 'pref-uplink-override', min: 0, step: 100, placeholder: 'kbit/s' });
  const overrideNote = statusLine();
  const setOverride = h('button', { class: 'small' }, 'Set');
  setOverride.addEventListener('click', async () => {
    const text = override.value.trim();
    const kbits = text === '' ? null : Math.floor(Number(text));
    if (kbits !== null && !(kbits >= 0)) {
      overrideNote.textContent = 'Enter the uplink in kbit/s, or leave it empty to measure it.';
      return;
    }
    try {
      await ctx.invoke('preview_uplink_override', { kbits });
      overrideNote.textContent = kbits === null ? 'The measured uplink is used.' : 'Saved.';
    } catch (e) {
      overrideNote.textContent = errorText(e);
    }
  });
  const peeringBox = h('input', { type: 'checkbox', id: 'pref-review-peering' });
  const peeringNote = statusLine();
  peeringBox.addEventListener('change', async () => {
    peeringBox.disabled = true;
    try {
      const on = await ctx.invoke<boolean>('kubo_review_peering', { on: peeringBox.checked });
      peeringBox.checked = on === true;
      peeringNote.textContent = on ? 'Peered with the network for pin checks.' : 'Not peered for pin checks.';
    } catch (e) {
      peeringBox.checked = !peeringBox.checked;
      peeringNote.textContent = errorText(e);
    } finally {
      peeringBox.disabled = false;
    }
  });
  const hostingBox = h('input', { type: 'checkbox', id: 'pref-hosting' });
  const hostingNote = statusLine();
  const confirmBox = h('input', { type: 'checkbox', id: 'prefs-confirm-signatures' });
  const autoBox = h('input', { type: 'checkbox', id: 'prefs-auto-send' });
  const walletNote = statusLine();
  panel.body.append(
    h('h3', {}, 'IPFS node'), node,
    h('label', {}, peeringBox, ' Reachable for pin checks'), peeringNote,
    h('h3', {}, 'Previews'), uplink,
    h('div', { class: 'actions' }, h('label', { for: 'pref-uplink-override' }, 'Uplink override'), override, setOverride),
    overrideNote,
    h('label', {}, hostingBox, ' Host low-bitrate previews'), hostingNote,
    h('h3', {}, 'Wallet'),
    h('label', {}, confirmBox, ' Confirm signatures in a dialog'),
    h('label', {}, autoBox, ' Send pin reward transactions automatically'),
    walletNote,
  );

  void ctx.invoke<Record<string, unknown>>('kubo_status').then(
    (s) => replaceChildren(node, s.live ? `Running${s.owned ? '' : ' (started outside this app)'}, ${String(s.peers ?? 0)} peers, reachability ${String(s.reachability ?? 'unknown')}.` : `Not running. ${String(s.message ?? '')}`),
    (e) => replaceChildren(node, errorText(e)),
  );
  void ctx.invoke<Uplink>('preview_uplink_status').then(
    (u) => replaceChildren(uplink, `Uplink ${u.overrideKbits ?? u.measuredKbits ?? '?'} kbit/s, up to ${u.cap} streams${u.testing ? ' (measuring…)' : ''}.`),
    (e) => replaceChildren(uplink, `Uplink: ${errorText(e)}`),
  );
  const loadHosting = () =>
    ctx.invoke<{ hosting: boolean }>('preview_hosting_status').then(
      (s) => {
        hostingBox.checked = s.hosting === true;
        hostingBox.disabled = false;
        ctx.store.set({ hosting: s.hosting === true });
      },
      (e) => {
        hostingBox.disabled = true;
        hostingNote.textContent = errorText(e);
      },
    );
  void loadHosting();
  hostingBox.addEventListener('change', async () => {
    hostingBox.disabled = true;
    try {
      await ctx.invoke('preview_hosting_set', { enabled: hostingBox.checked });
    } catch (e) {
      hostingNote.textContent = errorText(e);
    }
    await loadHosting();
  });

  const loadWallet = async () => {
    const st = await refreshWallet(ctx.invoke, ctx.store);
    confirmBox.checked = st?.confirmSignatures === true;
    autoBox.checked = st ? st.autoSendRewards !== false : true;
    confirmBox.disabled = autoBox.disabled = !st || !st.exists;
    if (st && !st.exists) walletNote.textContent = 'These apply once a wallet exists.';
  };
  const save = (box: HTMLInputElement, fn: typeof setConfirmSignatures) => async () => {
    box.disabled = true;
    try {
      await fn(ctx.invoke, box.checked);
      walletNote.textContent = 'Saved.';
    } catch (e) {
      walletNote.textContent = errorText(e);
    }
    await loadWallet();
  };
  confirmBox.addEventListener('change', save(confirmBox, setConfirmSignatures));
  autoBox.addEventListener('change', save(autoBox, setAutoSendRewards));
  void loadWallet();
}
