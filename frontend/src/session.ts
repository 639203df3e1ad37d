// Sign-in to the catalogue with the in-app wallet: a Sign-In with Ethereum
// message signed through the provider opens a session of 7 days.
import { messageOr } from './bridge';
import type { AppContext } from './context';
import { h } from './ui/dom';
import { loadRole } from './roles';
import { openPanel } from './ui/panel';
import { ethereumProvider } from './wallet-provider';
import { refreshWallet } from './wallet';

export async function toggleSignIn(ctx: AppContext): Promise<void> {
  if (ctx.store.get().signedIn) {
    ctx.store.set({ signedIn: false, role: 'none' });
    return;
  }
  const panel = openPanel({ title: 'Sign in', id: 'signin-panel' });
  const note = h('p', { role: 'status' }, 'Signing in…');
  panel.body.append(note);
  try {
    if (!ctx.desktop) throw new Error('Quillmarsh wallet requires the desktop app (AppImage).');
    const st = await refreshWallet(ctx.invoke, ctx.store);
    if (!st || !st.exists) throw new Error('Create or import a wallet first (menu: Wallet).');
    if (!st.unlocked || !st.address) throw new Error('Unlock the wallet first (menu: Wallet).');
    const provider = ethereumProvider();
    if (!provider) throw new Error('The wallet provider is not ready.');
    const { signInMessage } = await import('./chain');
    const nonce = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, '0')).join('');
    const message = signInMessage(st.address, location.host || 'quillmarsh', nonce, new Date());
    panel.setBusy(true);
    await provider.request({ method: 'personal_sign', params: [message, st.address] });
    ctx.store.set({ signedIn: true });
    // The staff views open when the role arrives; sign-in does not wait for the chain.
    void loadRole(ctx.roles, ctx.store, st.address);
    ctx.restartNodes();
    panel.close();
  } catch (e) {
    note.textContent = messageOr(e, 'Signing in failed.');
  } finally {
    panel.setBusy(false);
  }
}
