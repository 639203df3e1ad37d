// The in-app wallet's commands, as the page uses them.
import { messageOr } from './bridge';
import type { Invoke } from './library-folder';
import type { Store, WalletStatus } from './store';
import { setWalletPrefs } from './wallet-provider';

export const WALLET_UNREADABLE = 'The wallet status could not be read.';

/** The status answer as the page reads it; null when the answer is no status. */
export function walletStatusOf(v: unknown): WalletStatus | null {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const s = v as Record<string, unknown>;
  if (typeof s.exists !== 'boolean') return null;
  return {
    exists: s.exists,
    unlocked: s.exists && s.unlocked === true,
    address: typeof s.address === 'string' && s.address !== '' ? s.address : null,
    confirmSignatures: s.confirmSignatures === true,
    autoSendRewards: s.autoSendRewards !== false,
  };
}

export async function refreshWallet(invoke: Invoke, store: Store): Promise<WalletStatus | null> {
  try {
    const st = walletStatusOf(await invoke<unknown>('wallet_status'));
    if (!st) throw new Error(WALLET_UNREADABLE);
    store.set({ wallet: st, walletError: undefined });
    setWalletPrefs({ confirmSignatures: st.confirmSignatures === true, autoSendRewards: st.autoSendRewards !== false });
    return st;
  } catch (e) {
    store.set({ walletError: messageOr(e, WALLET_UNREADABLE) });
    return null;
  }
}

export async function createWallet(invoke: Invoke, password: string): Promise<string> {
  const answer = await invoke<unknown>('wallet_create', { password });
  const mnemonic = typeof answer === 'object' && answer !== null ? (answer as { mnemonic?: unknown }).mnemonic : undefined;
  // Without its phrase the new wallet cannot be backed up: say so rather than show an empty list.
  if (typeof mnemonic !== 'string' || mnemonic.trim() === '') throw new Error('The wallet was created, but its recovery phrase did not arrive.');
  return mnemonic.trim();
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
