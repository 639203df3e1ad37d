// The in-app wallet's commands, as the page uses them.
import type { Invoke } from './library-folder';
import type { Store, WalletStatus } from './store';
import { setWalletPrefs } from './wallet-provider';

export async function refreshWallet(invoke: Invoke, store: Store): Promise<WalletStatus | null> {
  try {
    const st = await invoke<WalletStatus>('wallet_status');
    store.set({ wallet: st, walletError: undefined });
    setWalletPrefs({ confirmSignatures: st.confirmSignatures === true, autoSendRewards: st.autoSendRewards !== false });
    // A locked wallet cannot keep a session signed in.
    if (!st.unlocked && store.get().signedIn) store.set({ signedIn: false, role: 'none' });
    return st;
  } catch (e) {
    store.set({ walletError: typeof e === 'string' ? e : String(e) });
    return null;
  }
}

export async function createWallet(invoke: Invoke, password: string): Promise<string> {
  const answer = await invoke<{ mnemonic: string }>('wallet_create', { password });
  return answer.mnemonic;
}

export const importMnemonic = (invoke: Invoke, mnemonic: string, password: string) =>
  invoke('wallet_import_mnemonic', { mnemonic, password });
export const importPrivateKey = (invoke: Invoke, privateKey: string, password: string) =>
  invoke('wallet_import_private_key', { privateKey, password });
export const unlockWallet = (invoke: Invoke, password: string) => invoke('wallet_unlock', { password });
export const lockWallet = (invoke: Invoke) => invoke('wallet_lock');
export const removeWallet = (invoke: Invoke, password: string) => invoke('wallet_remove', { password });
export const setConfirmSignatures = (invoke: Invoke, enabled: boolean) =>
  invoke('wallet_set_confirm_signatures', { enabled });
export const setAutoSendRewards = (invoke: Invoke, enabled: boolean) =>
  invoke('wallet_set_auto_send_rewards', { enabled });
