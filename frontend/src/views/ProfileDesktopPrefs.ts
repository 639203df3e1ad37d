// Desktop preferences: the uplink and preview hosting, the IPFS node and its
// on-chain binding, and the wallet's two preferences. A failing command shows
// its own text.
import { messageOr } from '../bridge';
import type { AppContext } from '../context';
import { h, replaceChildren, statusLine } from '../ui/dom';
import { boundedJson } from '../lib/bounded-body';
import { openPanel } from '../ui/panel';
import { CONTRACTS, deployed, LOCAL_IPFS_API, REVIEW_PEER_ID } from '../config';
import { nodeSummary, overrideKbits, peeredWith, uplinkText, type UplinkStatus } from '../lib/preview-hosting';
import { refreshWallet, setAutoSendRewards, setConfirmSignatures } from '../wallet';
import { ethereumProvider } from '../wallet-provider';
import { bindingText, NO_REGISTRY_TEXT, peerIdText, pinCandidateLog, readBinding, runPinReward, UNLOCK_TEXT, type PinRewardOutcome } from '../pin-bind';

export function openPrefsPanel(ctx: AppContext): void {
  const panel = openPanel({ title: 'Preferences', id: 'prefs-panel' });
  if (!ctx.desktop) {
    panel.body.append(h('p', {}, 'These preferences belong to the desktop app.'));
    return;
  }
  const node = h('p', { id: 'prefs-node' }, 'Reading the IPFS node…');
  const uplink = h('p', { id: 'prefs-uplink' }, 'Reading the uplink…');
  const override = h('input', { type: 'number', id: 'pref-uplink-override', min: 1, step: 100, placeholder: 'kbit/s' });
  const overrideNote = statusLine();
  const setOverride = h('button', { class: 'small' }, 'Set');
  const OVERRIDE_RULE = 'Enter the uplink in kbit/s, or leave it empty to measure it.';
  // The check's own message goes once the field changes.
  override.addEventListener('input', () => {
    if (overrideNote.textContent === OVERRIDE_RULE) overrideNote.textContent = '';
  });
  setOverride.addEventListener('click', async () => {
    const kbits = overrideKbits(override.value);
    if (kbits === undefined) {
      overrideNote.textContent = OVERRIDE_RULE;
      return;
    }
    setOverride.disabled = true;
    try {
      // The answer is the new uplink status, with the cap recomputed.
      const u = await ctx.invoke<unknown>('preview_uplink_override', { kbits });
      replaceChildren(uplink, uplinkText(typeof u === 'object' ? (u as Partial<UplinkStatus> | null) : null));
      overrideNote.textContent = kbits === null ? 'The measured uplink is used.' : 'Saved.';
    } catch (e) {
      overrideNote.textContent = messageOr(e, 'The uplink override could not be saved.');
    } finally {
      setOverride.disabled = false;
    }
  });
  // Disabled until the node's own peering list says whether it is on.
  const peeringBox = h('input', { type: 'checkbox', id: 'pref-review-peering', disabled: true });
  const peeringNote = statusLine();
  peeringBox.addEventListener('change', async () => {
    peeringBox.disabled = true;
    try {
      const on = (await ctx.invoke<unknown>('kubo_review_peering', { on: peeringBox.checked })) === true;
      peeringBox.checked = on;
      peeringNote.textContent = on ? 'Peered with the network for pin checks.' : 'Not peered for pin checks.';
    } catch (e) {
      peeringBox.checked = !peeringBox.checked;
      peeringNote.textContent = messageOr(e, 'The pin-check peering could not be changed.');
    } finally {
      peeringBox.disabled = false;
    }
  });
  const binding = h('p', { id: 'prefs-binding' }, 'Reading the node binding…');
  const loadBinding = async () => {
    const view = await readBinding({ invoke: ctx.invoke, provider: ethereumProvider() }, ctx.store.get().wallet);
    binding.dataset.state = view.state;
    binding.textContent = bindingText(view);
  };
  // Offered only where it can act: a pinner registry in this build and an unlocked wallet.
  const bindButton = h('button', { class: 'small', id: 'prefs-bind-node', hidden: true }, 'Bind this node to the wallet');
  const canBind = () => deployed(CONTRACTS.pinnerRegistry) && ctx.store.get().wallet?.unlocked === true;
  const bindNote = statusLine();
  bindNote.id = 'prefs-bind-note';
  bindButton.addEventListener('click', async () => {
    bindButton.disabled = true;
    bindNote.textContent = 'Binding…';
    try {
      const out = await runPinReward({ invoke: ctx.invoke, provider: ethereumProvider(), log: pinCandidateLog }, ctx.store.get().wallet);
      replaceChildren(bindNote, h('span', {}, 'Node peer id: '), h('code', { class: 'peer-id', 'data-hex': out.peerId }, peerIdText(out.peerId)), h('br'), outcomeText(out));
    } catch (e) {
      bindNote.textContent = messageOr(e, 'Could not bind this node to the wallet.');
    } finally {
      bindButton.disabled = false;
      bindButton.hidden = !canBind();
    }
    await loadBinding();
  });
  const hostingBox = h('input', { type: 'checkbox', id: 'pref-hosting' });
  const hostingNote = statusLine();
  const confirmBox = h('input', { type: 'checkbox', id: 'prefs-confirm-signatures' });
  const autoBox = h('input', { type: 'checkbox', id: 'prefs-auto-send' });
  const walletNote = statusLine();
  panel.body.append(
    h('h3', {}, 'IPFS node'), node,
    h('label', { class: 'check' }, peeringBox, ' Reachable for pin checks'), peeringNote,
    binding,
    h('div', { class: 'actions' }, bindButton), bindNote,
    h('h3', {}, 'Previews'), uplink,
    h('div', { class: 'actions' }, h('label', { for: 'pref-uplink-override' }, 'Uplink override'), override, setOverride),
    overrideNote,
    h('label', { class: 'check' }, hostingBox, ' Host low-bitrate previews'), hostingNote,
    h('h3', {}, 'Wallet'),
    h('label', { class: 'check' }, confirmBox, ' Confirm signatures in a dialog'),
    h('label', { class: 'check' }, autoBox, ' Send pin reward transactions automatically'),
    walletNote,
  );

  void ctx.invoke<unknown>('kubo_status').then(
    (s) => {
      replaceChildren(node, nodeSummary(s));
      const api = typeof s === 'object' && s !== null && typeof (s as { apiUrl?: unknown }).apiUrl === 'string' ? (s as { apiUrl: string }).apiUrl : LOCAL_IPFS_API;
      void loadPeering(api);
    },
    (e) => {
      replaceChildren(node, messageOr(e, 'The IPFS node\'s state could not be read.'));
      void loadPeering(LOCAL_IPFS_API);
    },
  );
  // The node keeps the peering, not the page: read it from the node's list.
  const loadPeering = async (api: string) => {
    try {
      const res = await ctx.http(`${api.replace(/\/+$/, '')}/api/v0/swarm/peering/ls`, { method: 'POST' });
      const on = res.ok ? peeredWith(await boundedJson(res, 1024 * 1024).catch(() => null), REVIEW_PEER_ID) : null;
      if (on === null) throw new Error(`HTTP ${res.status}`);
      peeringBox.checked = on;
    } catch {
      peeringNote.textContent = 'Whether the node is reachable for pin checks is not known: the IPFS node did not answer.';
    } finally {
      peeringBox.disabled = false;
    }
  };
  const loadUplink = () =>
    ctx.invoke<unknown>('preview_uplink_status').then(
      (answer) => {
        const u = typeof answer === 'object' ? (answer as Partial<UplinkStatus> | null) : null;
        replaceChildren(uplink, uplinkText(u));
        if (u && typeof u.overrideKbits === 'number' && override.value === '') override.value = String(u.overrideKbits);
      },
      (e) => replaceChildren(uplink, `Uplink: ${messageOr(e, 'not known.')}`),
    );
  void loadUplink();
  const loadHosting = () =>
    ctx.invoke<{ hosting?: unknown } | null>('preview_hosting_status').then(
      (s) => {
        const on = s?.hosting === true;
        hostingBox.checked = on;
        hostingBox.disabled = false;
        ctx.store.set({ hosting: on });
      },
      (e) => {
        hostingBox.disabled = true;
        hostingNote.textContent = messageOr(e, 'The hosting state could not be read.');
      },
    );
  void loadHosting();
  hostingBox.addEventListener('change', async () => {
    const enabled = hostingBox.checked;
    hostingBox.disabled = true;
    hostingNote.textContent = enabled ? 'Starting to host previews…' : 'Stopping preview hosting…';
    try {
      await ctx.invoke('preview_hosting_set', { enabled });
      // The reconcile registers (or closes) the node's listener and the offers.
      await ctx.reconcileOffers();
      const running = ctx.store.get().previewHost !== null;
      hostingNote.textContent = !enabled
        ? 'Not hosting previews.'
        : running
          ? 'Hosting previews.'
          : 'Hosting is on; previews are offered once the IPFS node runs.';
    } catch (e) {
      hostingNote.textContent = messageOr(e, 'The hosting switch could not be changed.');
    }
    await loadHosting();
    // Starting the host sets the stream cap.
    void loadUplink();
  });

  const loadWallet = async () => {
    const st = await refreshWallet(ctx.invoke, ctx.store);
    confirmBox.checked = st?.confirmSignatures === true;
    autoBox.checked = st ? st.autoSendRewards !== false : true;
    confirmBox.disabled = autoBox.disabled = !st || !st.exists;
    bindButton.hidden = !canBind();
    if (deployed(CONTRACTS.pinnerRegistry) && !st?.unlocked && bindNote.textContent === '') bindNote.textContent = UNLOCK_TEXT;
    if (st && !st.exists) walletNote.textContent = 'These apply once a wallet exists.';
  };
  const save = (box: HTMLInputElement, fn: typeof setConfirmSignatures) => async () => {
    box.disabled = true;
    try {
      await fn(ctx.invoke, box.checked);
      walletNote.textContent = 'Saved.';
    } catch (e) {
      walletNote.textContent = messageOr(e, 'The wallet preference could not be saved.');
    }
    await loadWallet();
  };
  confirmBox.addEventListener('change', save(confirmBox, setConfirmSignatures));
  autoBox.addEventListener('change', save(autoBox, setAutoSendRewards));
  void loadWallet().then(loadBinding);
}

function outcomeText(out: PinRewardOutcome): string {
  if (out.bind.state === 'no-registry') return NO_REGISTRY_TEXT;
  const bind = out.bind.state === 'sent' ? `Bind transaction: ${out.bind.tx}.` : 'Already bound to this wallet.';
  const commit =
    out.commit.state === 'sent' ? `Candidate commitment: ${out.commit.tx}.`
      : out.commit.state === 'already' ? 'Already committed as a verifier candidate.'
        : 'This build has no verifier assigner, so no candidate commitment was sent.';
  return `${bind} ${commit}`;
}
