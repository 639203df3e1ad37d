// Sign-in to the catalogue: the page counts as signed in exactly while a
// catalogue session holds for the wallet's address. Signing in asks the
// in-app wallet for one signature; a kept session is taken up again at start
// without one, and ends on sign-out, at its expiry, or when the wallet is
// removed or replaced.
import { messageOr } from './bridge';
import {
  authorizeSession,
  currentSessionAddress,
  forgetSession,
  hasStoredSession,
  restoreSession,
  sessionSecondsLeft,
  setCurrentSession,
  type SessionStorage,
} from './ceramic/session';
import type { AppContext } from './context';
import { loadRole } from './roles';
import type { Store } from './store';
import { h } from './ui/dom';
import { openPanel } from './ui/panel';
import { refreshWallet } from './wallet';
import { ethereumProvider, type Eip1193Provider } from './wallet-provider';

export const SIGN_IN_FAILED = 'Signing in failed.';

function pageStorage(): SessionStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// setTimeout takes at most 2^31-1 ms; a session is far shorter, but a clock
// jump must not turn the timer into an immediate loop.
const MAX_TIMER_MS = 2 ** 31 - 1;
let expiryTimer: ReturnType<typeof setTimeout> | undefined;

function endSession(store: Store, storage: SessionStorage | null): void {
  clearTimeout(expiryTimer);
  setCurrentSession(null);
  if (storage) forgetSession(storage);
  if (store.get().signedIn) store.set({ signedIn: false, role: 'none' });
}

function beginSession(store: Store, storage: SessionStorage | null, session: Parameters<typeof setCurrentSession>[0], address: string): void {
  setCurrentSession(session, address);
  clearTimeout(expiryTimer);
  expiryTimer = setTimeout(() => endSession(store, storage), Math.min(MAX_TIMER_MS, Math.ceil(sessionSecondsLeft() * 1000)));
  store.set({ signedIn: true });
}

let watching: Store | null = null;

/** Ends the session when the wallet it belongs to is removed or another one takes its place. */
function watchWallet(store: Store, storage: SessionStorage | null): void {
  if (watching === store) return;
  watching = store;
  store.subscribe((s) => {
    const held = currentSessionAddress();
    // An unreadable status says nothing about the wallet; a locked one still has its address.
    if (!held || !s.wallet) return;
    if (!s.wallet.exists || (s.wallet.address !== null && s.wallet.address.toLowerCase() !== held)) endSession(store, storage);
  });
}

export interface SignInDeps {
  store: Store;
  provider(): Eip1193Provider | null;
  storage: SessionStorage | null;
}

/** Opens a session for the unlocked wallet at this address. */
export async function signIn(deps: SignInDeps, address: string): Promise<void> {
  const provider = deps.provider();
  if (!provider) throw new Error('The wallet provider is not ready.');
  if (!deps.storage) throw new Error('This page cannot keep a session.');
  const session = await authorizeSession(provider, address, deps.storage);
  watchWallet(deps.store, deps.storage);
  beginSession(deps.store, deps.storage, session, address);
}

export function signOut(store: Store, storage: SessionStorage | null = pageStorage()): void {
  endSession(store, storage);
}

/**
 * At start: the kept session, when it still holds for the wallet the native
 * side reports. Called after the wallet's status was read.
 */
export async function restoreSignIn(store: Store, storage: SessionStorage | null = pageStorage()): Promise<boolean> {
  if (!storage || !hasStoredSession(storage)) return false;
  const w = store.get().wallet;
  // The status could not be read: keep what is stored for the next start.
  if (!w) return false;
  const address = w.exists ? w.address : null;
  const session = await restoreSession(address, storage).catch(() => null);
  if (!session || !address) return false;
  watchWallet(store, storage);
  beginSession(store, storage, session, address);
  return true;
}

export async function toggleSignIn(ctx: AppContext): Promise<void> {
  if (ctx.store.get().signedIn) {
    signOut(ctx.store);
    return;
  }
  await openSignIn(ctx);
}

/**
 * The sign-in panel: one signature of the unlocked wallet opens a session.
 * It also replaces a session the Ceramic node no longer takes: the person
 * stays signed in meanwhile, so the form they were writing in stays as it
 * is. True when a session was opened.
 */
export async function openSignIn(ctx: AppContext): Promise<boolean> {
  const panel = openPanel({ title: 'Sign in', id: 'signin-panel' });
  const note = h('p', { role: 'status' }, 'Signing in…');
  panel.body.append(note);
  try {
    if (!ctx.desktop) throw new Error('Quillmarsh wallet requires the desktop app (AppImage).');
    const st = await refreshWallet(ctx.invoke, ctx.store);
    if (!st || !st.exists) throw new Error('Create or import a wallet first (menu: Wallet).');
    if (!st.unlocked || !st.address) throw new Error('Unlock the wallet first (menu: Wallet).');
    panel.setBusy(true);
    await signIn({ store: ctx.store, provider: ethereumProvider, storage: pageStorage() }, st.address);
    // The staff views open when the role arrives; sign-in does not wait for the chain.
    void loadRole(ctx.roles, ctx.store, st.address);
    ctx.restartNodes();
    panel.close();
    return true;
  } catch (e) {
    note.textContent = messageOr(e, SIGN_IN_FAILED);
    return false;
  } finally {
    panel.setBusy(false);
  }
}
