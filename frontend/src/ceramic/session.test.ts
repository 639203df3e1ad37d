import { Wallet } from 'ethers';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CATALOGUE_MODELS, CHAIN_ID } from '../config';
import { signIn, signOut, restoreSignIn } from '../session';
import { createStore, initialState, type WalletStatus } from '../store';
import { signingWallet } from '../test/signing-wallet';
import { CONFIRM_SIGN_TEXT } from '../wallet-provider';
import { SESSION_SECONDS, SESSION_STORAGE_KEY, authorizeSession, restoreSession, sessionDid, sessionResources, type SessionStorage } from './session';

const key = new Wallet(`0x${'5a'.repeat(32)}`);
const other = new Wallet(`0x${'6b'.repeat(32)}`);

function memoryStorage(): SessionStorage & { items: Map<string, string> } {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (k) => items.get(k) ?? null,
    setItem: (k, v) => void items.set(k, v),
    removeItem: (k) => void items.delete(k),
  };
}

// The page's origin in the program is qm://localhost: the message names "localhost".
beforeEach(() => vi.stubGlobal('window', { location: { hostname: 'localhost' } }));
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('catalogue session', () => {
  it('asks the wallet for one signature of a 7-day capability over the three models, and keeps it bound to the address', async () => {
    const wallet = signingWallet(key, { confirmSignatures: true });
    const storage = memoryStorage();
    const session = await authorizeSession(wallet.provider, key.address, storage);
    expect(wallet.asked).toEqual([CONFIRM_SIGN_TEXT]);
    expect(wallet.signed).toHaveLength(1);
    const message = wallet.signed[0]!;
    expect(message).toContain('localhost wants you to sign in with your Ethereum account:');
    expect(message).toContain(`Chain ID: ${CHAIN_ID}`);
    expect(message).toContain(`URI: ${session.did.id}`);
    for (const id of Object.values(CATALOGUE_MODELS)) expect(message).toContain(`- ceramic://*?model=${id}`);
    expect(session.id).toBe(`did:pkh:eip155:${CHAIN_ID}:${key.address.toLowerCase()}`);
    expect(session.authorizations).toEqual(sessionResources());
    const days = (Date.parse(session.cacao.p.exp!) - Date.parse(session.cacao.p.iat)) / 1000;
    expect(days).toBeCloseTo(SESSION_SECONDS, -1);
    const stored = JSON.parse(storage.items.get(SESSION_STORAGE_KEY)!) as { address: string; session: string };
    expect(stored.address).toBe(key.address.toLowerCase());
  });

  it('stores nothing when the signature is refused', async () => {
    const storage = memoryStorage();
    await expect(authorizeSession(signingWallet(key, { confirmSignatures: true, allow: false }).provider, key.address, storage)).rejects.toThrow('user rejected the request');
    expect(storage.items.size).toBe(0);
  });

  it('comes back after a reload with the same key and capability, without asking the wallet', async () => {
    const storage = memoryStorage();
    const first = await authorizeSession(signingWallet(key).provider, key.address, storage);
    // A reload: nothing of the first session is left but what was stored.
    const again = await restoreSession(key.address.toUpperCase().replace('0X', '0x'), storage);
    expect(again).not.toBeNull();
    expect(again!.did.id).toBe(first.did.id);
    expect(again!.cacao).toEqual(first.cacao);
    expect(again!.did.parent).toBe(first.id);
    expect(storage.items.has(SESSION_STORAGE_KEY)).toBe(true);
  });

  it.each<[string, (storage: ReturnType<typeof memoryStorage>) => Promise<unknown>]>([
    ['another wallet address', (s) => restoreSession(other.address, s)],
    ['a removed wallet', (s) => restoreSession(null, s)],
    ['an expired capability', async (s) => {
      vi.useFakeTimers({ toFake: ['Date'] });
      vi.setSystemTime(Date.now() + (SESSION_SECONDS + 60) * 1000);
      return restoreSession(key.address, s);
    }],
    ['an unreadable stored session', async (s) => {
      s.items.set(SESSION_STORAGE_KEY, JSON.stringify({ address: key.address.toLowerCase(), session: 'garbage' }));
      return restoreSession(key.address, s);
    }],
    ['a stored session issued to another account', async (s) => {
      const theirs = memoryStorage();
      await authorizeSession(signingWallet(other).provider, other.address, theirs);
      const stored = JSON.parse(theirs.items.get(SESSION_STORAGE_KEY)!) as { session: string };
      s.items.set(SESSION_STORAGE_KEY, JSON.stringify({ address: key.address.toLowerCase(), session: stored.session }));
      return restoreSession(key.address, s);
    }],
  ])('is dropped for %s, so the person signs in again', async (_n, restore) => {
    const storage = memoryStorage();
    await authorizeSession(signingWallet(key).provider, key.address, storage);
    expect(await restore(storage)).toBeNull();
    expect(storage.items.has(SESSION_STORAGE_KEY)).toBe(false);
  });
});

describe('signed in', () => {
  const status = (w: Wallet, over: Partial<WalletStatus> = {}): WalletStatus => ({
    exists: true, unlocked: false, address: w.address, confirmSignatures: false, autoSendRewards: true, ...over,
  });

  async function signedInPage() {
    const storage = memoryStorage();
    const store = createStore(initialState(true));
    store.set({ wallet: status(key, { unlocked: true }) });
    await signIn({ store, provider: () => signingWallet(key).provider, storage }, key.address);
    return { storage, store };
  }

  it('holds exactly while the session does, and a restart takes it up again even with the wallet locked', async () => {
    const { storage, store } = await signedInPage();
    expect(store.get().signedIn).toBe(true);
    expect(sessionDid(key.address)).not.toBeNull();
    expect(sessionDid(other.address)).toBeNull();
    // A restart: a fresh page state, the wallet locked as the native side starts it.
    const restarted = createStore(initialState(true));
    restarted.set({ wallet: status(key) });
    expect(await restoreSignIn(restarted, storage)).toBe(true);
    expect(restarted.get().signedIn).toBe(true);
    expect(sessionDid(key.address)).not.toBeNull();
  });

  it.each<[string, Partial<WalletStatus>]>([
    ['the wallet is removed', { exists: false, unlocked: false, address: null }],
    ['another wallet takes its place', { address: other.address }],
  ])('ends when %s', async (_n, change) => {
    const { storage, store } = await signedInPage();
    store.set({ wallet: status(key, change) });
    expect(store.get().signedIn).toBe(false);
    expect(sessionDid(key.address)).toBeNull();
    expect(storage.items.has(SESSION_STORAGE_KEY)).toBe(false);
  });

  it('stays through a lock and an unreadable status', async () => {
    const { store } = await signedInPage();
    store.set({ wallet: status(key, { unlocked: false }) });
    store.set({ wallet: null });
    expect(store.get().signedIn).toBe(true);
  });

  it('ends at the expiry of the capability', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const { storage, store } = await signedInPage();
    vi.advanceTimersByTime((SESSION_SECONDS - 60) * 1000);
    expect(store.get().signedIn).toBe(true);
    vi.advanceTimersByTime(120 * 1000);
    expect(store.get().signedIn).toBe(false);
    expect(storage.items.has(SESSION_STORAGE_KEY)).toBe(false);
  });

  it('ends on sign-out, and is not taken up at the next start', async () => {
    const { storage, store } = await signedInPage();
    signOut(store, storage);
    expect(store.get().signedIn).toBe(false);
    const restarted = createStore(initialState(true));
    restarted.set({ wallet: status(key) });
    expect(await restoreSignIn(restarted, storage)).toBe(false);
    expect(restarted.get().signedIn).toBe(false);
  });

  it('keeps what is stored when the wallet status could not be read at start', async () => {
    const { storage } = await signedInPage();
    const restarted = createStore(initialState(true));
    expect(await restoreSignIn(restarted, storage)).toBe(false);
    expect(storage.items.has(SESSION_STORAGE_KEY)).toBe(true);
  });
});
