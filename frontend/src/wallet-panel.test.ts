// @vitest-environment happy-dom
// The wallet panel against a native side kept in a few variables: what a
// person typed survives a refusal, the phrase cannot be closed away, and
// removal asks first.
import { afterEach, describe, expect, it } from 'vitest';
import { createContext } from './context';
import { fakeNative } from './test/fake-native';
import { openWalletPanel } from './wallet-panel';
import { BAD_PHRASE, PASSWORD_RULE, PHRASE_NOT_WRITTEN, WRONG_PASSWORD } from './wallet-texts';

const PHRASE = 'abandon ability able about above absent absorb abstract absurd abuse access accident';
const ADDRESS = '0x00000000000000000000000000000000000000a1';

function nativeWallet(start: { exists: boolean; unlocked: boolean }) {
  const w = { ...start, confirmSignatures: false, autoSendRewards: true };
  const status = () => ({ ...w, address: w.exists ? ADDRESS : null });
  const fake = fakeNative({
    wallet_status: () => status(),
    wallet_create: () => {
      Object.assign(w, { exists: true, unlocked: true });
      return { address: ADDRESS, mnemonic: PHRASE };
    },
    wallet_import_mnemonic: () => {
      throw 'invalid mnemonic: unknown word "abandonn"';
    },
    wallet_unlock: ({ password }) => {
      if (password !== 'right password') throw 'wrong password or corrupt wallet store';
      w.unlocked = true;
      return { address: ADDRESS };
    },
    wallet_remove: ({ password }) => {
      if (password !== 'right password') throw 'wrong password or corrupt wallet store';
      Object.assign(w, { exists: false, unlocked: false });
      return null;
    },
  });
  return { ...fake, w };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};
const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const type = (sel: string, text: string) => {
  const el = $<HTMLInputElement>(sel)!;
  el.value = text;
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const note = () => $('#wallet-panel [role=status]')!.textContent;

async function open(start: { exists: boolean; unlocked: boolean }) {
  const n = nativeWallet(start);
  const ctx = { ...createContext(), desktop: true, invoke: n.invoke };
  const panel = openWalletPanel(ctx);
  await settle();
  return { n, panel };
}

afterEach(() => {
  document.body.textContent = '';
});

describe('new wallet form', () => {
  it('says the password rule up front and refuses before asking the native side', async () => {
    const { n } = await open({ exists: false, unlocked: false });
    expect($('#wallet-password-rule')!.textContent).toBe(PASSWORD_RULE);
    expect($('#wallet-password')!.getAttribute('aria-describedby')).toBe('wallet-password-rule');
    type('#wallet-password', 'short');
    type('#wallet-password2', 'short');
    $('#wallet-create')!.click();
    expect(note()).toBe('The password needs at least 8 characters.');
    expect(n.names()).not.toContain('wallet_create');
    // The stale check goes as soon as the person types again.
    type('#wallet-password', 'long enough now');
    expect(note()).toBe('');
    expect($<HTMLInputElement>('#wallet-password2')!.value).toBe('short');
  });

  it('keeps both passwords and the pasted phrase when the import is refused, in the form\'s words', async () => {
    const { n } = await open({ exists: false, unlocked: false });
    type('#wallet-password', 'long enough 1');
    type('#wallet-password2', 'long enough 1');
    type('#wallet-phrase', 'abandonn ability');
    $('#wallet-import')!.click();
    await settle();
    expect(n.names()).toContain('wallet_import_mnemonic');
    expect(note()).toBe(BAD_PHRASE);
    expect($<HTMLInputElement>('#wallet-password')!.value).toBe('long enough 1');
    expect($<HTMLInputElement>('#wallet-password2')!.value).toBe('long enough 1');
    expect($<HTMLTextAreaElement>('#wallet-phrase')!.value).toBe('abandonn ability');
    expect($<HTMLButtonElement>('#wallet-import')!.disabled).toBe(false);
    expect($('#wallet-panel')!.hasAttribute('aria-busy')).toBe(false);
  });

  it('holds the panel open on the recovery phrase until it is marked as written down', async () => {
    const { panel } = await open({ exists: false, unlocked: false });
    type('#wallet-password', 'long enough 1');
    type('#wallet-password2', 'long enough 1');
    $('#wallet-create')!.click();
    await settle();
    expect($('#wallet-mnemonic')!.querySelectorAll('li').length).toBe(12);
    const done = $<HTMLButtonElement>('#wallet-phrase-done')!;
    expect(done.disabled).toBe(true);
    for (const close of [() => $('#wallet-panel .panel-close')!.click(), () => panel.close(),
      () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))]) {
      close();
      expect($('#wallet-mnemonic')).not.toBeNull();
      expect(note()).toBe(PHRASE_NOT_WRITTEN);
    }
    expect(document.activeElement?.id).toBe('wallet-phrase-written');
    $<HTMLInputElement>('#wallet-phrase-written')!.click();
    expect(done.disabled).toBe(false);
    done.click();
    await settle();
    expect($('#wallet-mnemonic')).toBeNull();
    expect($('#wallet-address')!.textContent).toBe(ADDRESS);
    panel.close();
    expect($('#wallet-panel')).toBeNull();
  });
});

describe('unlock', () => {
  it('says what to do about a password that does not open the wallet, and keeps what was typed', async () => {
    const { n } = await open({ exists: true, unlocked: false });
    type('#wallet-unlock-password', 'wrong password');
    $('#wallet-unlock')!.click();
    await settle();
    expect(n.names()).toContain('wallet_unlock');
    expect(note()).toBe(WRONG_PASSWORD);
    expect($<HTMLInputElement>('#wallet-unlock-password')!.value).toBe('wrong password');
    type('#wallet-unlock-password', 'right password');
    $('#wallet-unlock')!.click();
    await settle();
    expect($('#wallet-address')!.textContent).toBe(ADDRESS);
  });
});

describe('removal', () => {
  it('asks first, says what is lost, and keeps the wallet when the person draws back', async () => {
    const { n } = await open({ exists: true, unlocked: false });
    type('#wallet-unlock-password', 'right password');
    $('#wallet-remove')!.click();
    await settle();
    expect(n.names()).not.toContain('wallet_remove');
    const warning = $('#wallet-remove-warning')!.textContent!;
    expect(warning).toContain(ADDRESS);
    expect(warning).toContain('Only its recovery phrase');
    // Its own password box, empty: the unlock password is not taken along.
    expect($<HTMLInputElement>('#wallet-remove-password')!.value).toBe('');
    $('#wallet-remove-cancel')!.click();
    await settle();
    expect($('#wallet-unlock')).not.toBeNull();
    expect(n.w.exists).toBe(true);
  });

  it('removes with the password given on the question, and a wrong one keeps the question open', async () => {
    const { n } = await open({ exists: true, unlocked: false });
    $('#wallet-remove')!.click();
    await settle();
    type('#wallet-remove-password', 'wrong password');
    $('#wallet-remove-confirm')!.click();
    await settle();
    expect(note()).toBe(WRONG_PASSWORD);
    expect($<HTMLInputElement>('#wallet-remove-password')!.value).toBe('wrong password');
    expect(n.w.exists).toBe(true);
    type('#wallet-remove-password', 'right password');
    $('#wallet-remove-confirm')!.click();
    await settle();
    expect(n.w.exists).toBe(false);
    expect($('#wallet-create')).not.toBeNull();
    expect(note()).toBe('Wallet removed.');
  });
});
