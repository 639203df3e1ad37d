// The wallet panel: create (the phrase shown once), import, unlock, lock,
// remove, and the two preferences.
import { messageOr } from './bridge';
import type { AppContext } from './context';
import { h, replaceChildren, statusLine } from './ui/dom';
import { openPanel, type Panel } from './ui/panel';
import {
  createWallet,
  importMnemonic,
  importPrivateKey,
  lockWallet,
  refreshWallet,
  removeWallet,
  setAutoSendRewards,
  setConfirmSignatures,
  unlockWallet,
} from './wallet';

function passwordField(label: string, id: string): [HTMLLabelElement, HTMLInputElement] {
  const input = h('input', { type: 'password', id, autocomplete: 'new-password', required: true });
  return [h('label', { for: id }, label), input];
}

export function openWalletPanel(ctx: AppContext): Panel {
  const panel = openPanel({ title: 'Wallet', id: 'wallet-panel' });
  const note = statusLine();
  const content = h('div', {});
  panel.body.append(content, note);
  if (!ctx.desktop) {
    note.textContent = 'Quillmarsh wallet requires the desktop app (AppImage).';
    return panel;
  }

  const busy = async (fn: () => Promise<void>) => {
    panel.setBusy(true);
    note.textContent = 'Working…';
    for (const b of Array.from(panel.body.querySelectorAll('button'))) (b as HTMLButtonElement).disabled = true;
    try {
      await fn();
    } catch (e) {
      note.textContent = messageOr(e, 'The wallet request failed.');
      panel.setBusy(false);
      await draw(false);
      return;
    }
    panel.setBusy(false);
  };

  const draw = async (clearNote = true) => {
    const st = await refreshWallet(ctx.invoke, ctx.store);
    if (clearNote) note.textContent = '';
    if (!st) {
      replaceChildren(content, h('p', {}, ctx.store.get().walletError ?? 'The wallet status could not be read.'));
      return;
    }
    if (!st.exists) return drawNew();
    if (!st.unlocked) return drawLocked();
    return drawUnlocked(st.address ?? '', st.confirmSignatures, st.autoSendRewards);
  };

  const drawNew = () => {
    const [pl, pw] = passwordField('Password', 'wallet-password');
    const [pl2, pw2] = passwordField('Repeat the password', 'wallet-password2');
    const phrase = h('textarea', { id: 'wallet-phrase', rows: 3, spellcheck: 'false', placeholder: 'Recovery phrase or private key (0x…)' });
    const create = h('button', { class: 'primary', id: 'wallet-create', onclick: () => void busy(async () => {
      if (pw.value.length === 0) throw new Error('Choose a password.');
      if (pw.value !== pw2.value) throw new Error('The two passwords differ.');
      const mnemonic = await createWallet(ctx.invoke, pw.value);
      showPhraseOnce(mnemonic);
    }) }, 'Create a wallet');
    const doImport = h('button', { id: 'wallet-import', onclick: () => void busy(async () => {
      if (pw.value.length === 0) throw new Error('Choose a password.');
      if (pw.value !== pw2.value) throw new Error('The two passwords differ.');
      const secret = phrase.value.trim();
      if (secret === '') throw new Error('Enter a recovery phrase or a private key.');
      if (/^(0x)?[0-9a-fA-F]{64}$/.test(secret)) await importPrivateKey(ctx.invoke, secret, pw.value);
      else await importMnemonic(ctx.invoke, secret.split(/\s+/).join(' '), pw.value);
      phrase.value = '';
      await draw();
    }) }, 'Import');
    replaceChildren(content,
      h('p', {}, 'No wallet on this computer yet. Create one, or import a recovery phrase or a private key.'),
      h('div', { class: 'form' }, pl, pw, pl2, pw2),
      h('div', { class: 'actions' }, create),
      h('h3', {}, 'Import'),
      h('div', { class: 'form' }, phrase),
      h('div', { class: 'actions' }, doImport));
  };

  // The phrase is never kept by the page: once the panel moves on it is gone.
  const showPhraseOnce = (mnemonic: string) => {
    const words = h('ol', { class: 'phrase', id: 'wallet-mnemonic' }, mnemonic.split(' ').map((w) => h('li', {}, w)));
    replaceChildren(content,
      h('p', {}, 'Write these words down, in order. They are shown only now, and they are the only way to recover the wallet.'),
      words,
      h('div', { class: 'actions' }, h('button', { class: 'primary', id: 'wallet-phrase-done', onclick: () => void draw() }, 'I have written them down')));
    note.textContent = 'Wallet created.';
  };

  const drawLocked = () => {
    const [pl, pw] = passwordField('Password', 'wallet-unlock-password');
    pw.autocomplete = 'current-password';
    const unlock = h('button', { class: 'primary', id: 'wallet-unlock', onclick: () => void busy(async () => {
      await unlockWallet(ctx.invoke, pw.value);
      await draw();
    }) }, 'Unlock');
    pw.addEventListener('keydown', (e) => { if (e.key === 'Enter') unlock.click(); });
    const remove = h('button', { class: 'danger', id: 'wallet-remove', onclick: () => void busy(async () => {
      await removeWallet(ctx.invoke, pw.value);
      await draw();
      note.textContent = 'Wallet removed.';
    }) }, 'Remove this wallet');
    replaceChildren(content, h('p', {}, 'The wallet is locked.'), h('div', { class: 'form' }, pl, pw),
      h('div', { class: 'actions' }, unlock, remove),
      h('p', { class: 'hint' }, 'Removing needs the password too, and cannot be undone without the recovery phrase.'));
  };

  const drawUnlocked = (address: string, confirm: boolean, autoSend: boolean) => {
    const confirmBox = h('input', { type: 'checkbox', id: 'pref-confirm-signatures', checked: confirm });
    confirmBox.addEventListener('change', () => void busy(async () => {
      await setConfirmSignatures(ctx.invoke, confirmBox.checked);
      await draw();
    }));
    const autoBox = h('input', { type: 'checkbox', id: 'pref-auto-send', checked: autoSend });
    autoBox.addEventListener('change', () => void busy(async () => {
      await setAutoSendRewards(ctx.invoke, autoBox.checked);
      await draw();
    }));
    replaceChildren(content,
      h('p', {}, 'Unlocked: ', h('code', { id: 'wallet-address' }, address)),
      h('div', { class: 'prefs' },
        h('label', {}, confirmBox, ' Confirm signatures in a dialog'),
        h('label', {}, autoBox, ' Send pin reward transactions automatically')),
      h('div', { class: 'actions' }, h('button', { id: 'wallet-lock', onclick: () => void busy(async () => {
        await lockWallet(ctx.invoke);
        await draw();
      }) }, 'Lock')));
  };

  void draw();
  return panel;
}
