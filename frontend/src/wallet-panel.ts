// The wallet panel: create (the phrase shown once), import, unlock, lock,
// remove, and the two preferences.
import { messageOr } from './bridge';
import type { AppContext } from './context';
import type { WalletStatus } from './store';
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
import { newWalletProblem, PASSWORD_RULE, PHRASE_NOT_WRITTEN, walletErrorText } from './wallet-texts';

function passwordField(label: string, id: string): [HTMLLabelElement, HTMLInputElement] {
  const input = h('input', { type: 'password', id, autocomplete: 'new-password', required: true });
  return [h('label', { for: id }, label), input];
}

type Shown = 'new' | 'locked' | 'unlocked' | 'unknown';
const shownFor = (st: WalletStatus | null): Shown => (!st ? 'unknown' : !st.exists ? 'new' : st.unlocked ? 'unlocked' : 'locked');

export function openWalletPanel(ctx: AppContext): Panel {
  // While the phrase of a new wallet is on screen the panel stays until the
  // person says it is written down: closing would lose it for good.
  let phraseShown = false;
  let phraseAck: HTMLInputElement | null = null;
  const panel = openPanel({
    title: 'Wallet',
    id: 'wallet-panel',
    beforeClose: () => {
      if (!phraseShown) return true;
      note.textContent = PHRASE_NOT_WRITTEN;
      phraseAck?.focus();
      return false;
    },
  });
  const note = statusLine();
  const content = h('div', {});
  panel.body.append(content, note);
  if (!ctx.desktop) {
    note.textContent = 'Quillmarsh wallet requires the desktop app (AppImage).';
    return panel;
  }
  let shown: Shown = 'unknown';
  // A message from the page's own checks, cleared once the fields change.
  let checkNote = false;
  const clearCheck = () => {
    if (!checkNote) return;
    checkNote = false;
    note.textContent = '';
  };
  const refuse = (text: string) => {
    checkNote = true;
    note.textContent = text;
  };

  // Runs a wallet command with the buttons held. A failure keeps the form as
  // it was typed, unless the wallet's state changed under it.
  const busy = async (fn: () => Promise<void>) => {
    panel.setBusy(true);
    checkNote = false;
    note.textContent = 'Working…';
    const held = Array.from(content.querySelectorAll<HTMLButtonElement | HTMLInputElement>('button, input[type=checkbox]')).filter((b) => !b.disabled);
    for (const b of held) b.disabled = true;
    try {
      await fn();
    } catch (e) {
      const st = await refreshWallet(ctx.invoke, ctx.store);
      panel.setBusy(false);
      if (shownFor(st) !== shown) await draw(false);
      else for (const b of held) if (b.isConnected) b.disabled = false;
      note.textContent = walletErrorText(messageOr(e, 'The wallet request failed.'));
      return;
    }
    panel.setBusy(false);
  };

  const draw = async (clearNote = true) => {
    const st = await refreshWallet(ctx.invoke, ctx.store);
    if (clearNote) note.textContent = '';
    checkNote = false;
    shown = shownFor(st);
    if (!st) {
      replaceChildren(content, h('p', {}, ctx.store.get().walletError ?? 'The wallet status could not be read.'));
      return;
    }
    if (!st.exists) return drawNew();
    if (!st.unlocked) return drawLocked(st.address ?? '');
    return drawUnlocked(st.address ?? '', st.confirmSignatures, st.autoSendRewards);
  };

  const drawNew = () => {
    const [pl, pw] = passwordField('Password', 'wallet-password');
    pw.setAttribute('aria-describedby', 'wallet-password-rule');
    const [pl2, pw2] = passwordField('Repeat the password', 'wallet-password2');
    const phrase = h('textarea', { id: 'wallet-phrase', rows: 3, spellcheck: 'false', 'aria-label': 'Recovery phrase or private key', placeholder: 'Recovery phrase or private key (0x…)' });
    for (const f of [pw, pw2, phrase]) f.addEventListener('input', clearCheck);
    const create = h('button', { class: 'primary', id: 'wallet-create', onclick: () => {
      const problem = newWalletProblem(pw.value, pw2.value, null);
      if (problem) return refuse(problem);
      void busy(async () => {
        const mnemonic = await createWallet(ctx.invoke, pw.value);
        showPhraseOnce(mnemonic);
      });
    } }, 'Create a wallet');
    const doImport = h('button', { id: 'wallet-import', onclick: () => {
      const secret = phrase.value.trim();
      const problem = newWalletProblem(pw.value, pw2.value, secret);
      if (problem) return refuse(problem);
      void busy(async () => {
        if (/^(0x)?[0-9a-fA-F]{64}$/.test(secret)) await importPrivateKey(ctx.invoke, secret, pw.value);
        else await importMnemonic(ctx.invoke, secret.split(/\s+/).join(' '), pw.value);
        phrase.value = '';
        await draw();
      });
    } }, 'Import');
    replaceChildren(content,
      h('p', {}, 'No wallet on this computer yet. Create one, or import a recovery phrase or a private key.'),
      h('div', { class: 'form' }, pl, pw, pl2, pw2),
      h('p', { class: 'hint', id: 'wallet-password-rule' }, PASSWORD_RULE),
      h('div', { class: 'actions' }, create),
      h('h3', {}, 'Import'),
      h('div', { class: 'form' }, phrase),
      h('div', { class: 'actions' }, doImport));
  };

  // The phrase is never kept by the page: once the panel moves on it is gone.
  const showPhraseOnce = (mnemonic: string) => {
    phraseShown = true;
    const words = h('ol', { class: 'phrase', id: 'wallet-mnemonic' }, mnemonic.split(' ').map((w) => h('li', {}, w)));
    const ack = h('input', { type: 'checkbox', id: 'wallet-phrase-written' });
    phraseAck = ack;
    const done = h('button', { class: 'primary', id: 'wallet-phrase-done', disabled: true, onclick: () => {
      if (!ack.checked) return;
      phraseShown = false;
      phraseAck = null;
      void draw();
    } }, 'Done');
    ack.addEventListener('change', () => {
      done.disabled = !ack.checked;
      if (ack.checked && note.textContent === PHRASE_NOT_WRITTEN) note.textContent = '';
    });
    replaceChildren(content,
      h('p', {}, 'Write these words down, in order. They are shown only now, and they are the only way to recover the wallet.'),
      words,
      h('label', { class: 'check' }, ack, ' I have written these words down, in order'),
      h('div', { class: 'actions' }, done));
    note.textContent = 'Wallet created.';
  };

  const drawLocked = (address: string) => {
    const [pl, pw] = passwordField('Password', 'wallet-unlock-password');
    pw.autocomplete = 'current-password';
    const unlock = h('button', { class: 'primary', id: 'wallet-unlock', onclick: () => void busy(async () => {
      await unlockWallet(ctx.invoke, pw.value);
      await draw();
    }) }, 'Unlock');
    pw.addEventListener('keydown', (e) => { if (e.key === 'Enter') unlock.click(); });
    const remove = h('button', { class: 'danger', id: 'wallet-remove', onclick: () => drawRemove(address) }, 'Remove this wallet…');
    replaceChildren(content, h('p', {}, 'The wallet is locked.'), h('div', { class: 'form' }, pl, pw),
      h('div', { class: 'actions' }, unlock),
      h('h3', {}, 'Remove'),
      h('div', { class: 'actions' }, remove));
  };

  // Removal asks first, on its own page of the panel, with its own password box.
  const drawRemove = (address: string) => {
    note.textContent = '';
    const [pl, pw] = passwordField('Password of this wallet', 'wallet-remove-password');
    pw.autocomplete = 'current-password';
    const confirm = h('button', { class: 'danger', id: 'wallet-remove-confirm', onclick: () => void busy(async () => {
      await removeWallet(ctx.invoke, pw.value);
      await draw();
      note.textContent = 'Wallet removed.';
    }) }, 'Remove for good');
    const keep = h('button', { id: 'wallet-remove-cancel', onclick: () => void draw() }, 'Keep the wallet');
    replaceChildren(content,
      h('p', { id: 'wallet-remove-warning' },
        'Removing deletes this wallet', address ? [' (', h('code', {}, address), ')'] : null,
        ' from this computer, with its key. Only its recovery phrase (or its private key) brings it back: without it, the wallet and everything it holds are lost for good.'),
      h('div', { class: 'form' }, pl, pw),
      h('div', { class: 'actions' }, confirm, keep));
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
        h('label', { class: 'check' }, confirmBox, ' Confirm signatures in a dialog'),
        h('label', { class: 'check' }, autoBox, ' Send pin reward transactions automatically')),
      h('div', { class: 'actions' }, h('button', { id: 'wallet-lock', onclick: () => void busy(async () => {
        await lockWallet(ctx.invoke);
        await draw();
      }) }, 'Lock')));
  };

  void draw();
  return panel;
}
