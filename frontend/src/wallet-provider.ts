// The in-app wallet as the page's Ethereum provider: requests go to the
// native wallet through wallet_provider_request, after the confirmation gate.
import { CHAIN_ID, CONTRACTS } from './config';
import { normalizeWalletInvokeError, WalletRpcError } from './lib/rpc-error';

// Selectors of bind(uint256,uint256,uint256[5],bytes) and commitCandidate(bytes32).
export const BIND_SELECTOR = '0x1ef2d761';
export const COMMIT_CANDIDATE_SELECTOR = '0x6677b285';

export const CONFIRM_TITLE = 'Confirm wallet action';
export const CONFIRM_SEND_TEXT = 'Allow this app to send a transaction from the in-app wallet?';
export const CONFIRM_SIGN_TEXT = 'Allow this app to sign a message with the in-app wallet?';
const SIGN_METHODS = new Set(['personal_sign', 'eth_sign', 'eth_signTypedData_v4']);

export interface WalletPrefs {
  confirmSignatures: boolean;
  autoSendRewards: boolean;
}

export interface RewardTargets {
  pinnerRegistry: string;
  verifierAssigner: string;
}

function zeroValue(v: unknown): boolean {
  if (v === undefined || v === null) return true;
  if (typeof v === 'number') return v === 0;
  if (typeof v === 'bigint') return v === 0n;
  if (typeof v === 'string') {
    try {
      return BigInt(v === '0x' ? '0' : v) === 0n;
    } catch {
      return false;
    }
  }
  return false;
}

/** A pin-reward transaction that the auto-send preference lets through unasked. */
export function isRewardSend(tx: unknown, targets: RewardTargets): boolean {
  if (typeof tx !== 'object' || tx === null) return false;
  const t = tx as Record<string, unknown>;
  if (!zeroValue(t.value)) return false;
  const to = typeof t.to === 'string' ? t.to.toLowerCase() : '';
  const data = typeof t.data === 'string' ? t.data.toLowerCase() : typeof t.input === 'string' ? t.input.toLowerCase() : '';
  if (to === '') return false;
  if (to === targets.pinnerRegistry.toLowerCase() && data.startsWith(BIND_SELECTOR)) return true;
  if (to === targets.verifierAssigner.toLowerCase() && data.startsWith(COMMIT_CANDIDATE_SELECTOR)) return true;
  return false;
}

/** The question a request must pass, or null when it goes straight through. */
export function confirmationFor(method: string, params: unknown[], prefs: WalletPrefs, targets: RewardTargets): string | null {
  if (method === 'eth_sendTransaction') {
    if (prefs.autoSendRewards && isRewardSend(params[0], targets)) return null;
    return CONFIRM_SEND_TEXT;
  }
  if (SIGN_METHODS.has(method)) return prefs.confirmSignatures ? CONFIRM_SIGN_TEXT : null;
  return null;
}

export interface Eip1193Provider {
  isQuillmarsh: true;
  isMetaMask: false;
  request(args: { method: string; params?: unknown[] | Record<string, unknown> }): Promise<unknown>;
  on(event: string, listener: (...args: unknown[]) => void): Eip1193Provider;
  removeListener(event: string, listener: (...args: unknown[]) => void): Eip1193Provider;
}

export interface ProviderDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  confirm(title: string, text: string): Promise<boolean>;
  prefs(): WalletPrefs;
  targets?: RewardTargets;
}

export function createDesktopWalletProvider(deps: ProviderDeps): Eip1193Provider {
  const targets = deps.targets ?? { pinnerRegistry: CONTRACTS.pinnerRegistry, verifierAssigner: CONTRACTS.verifierAssigner };
  const listeners = new Map<string, Set<(...args: unknown[]) => void>>();
  const provider: Eip1193Provider = {
    isQuillmarsh: true,
    isMetaMask: false,
    async request({ method, params }) {
      const list = Array.isArray(params) ? params : params === undefined ? [] : [params];
      const question = confirmationFor(method, list, deps.prefs(), targets);
      if (question !== null && !(await deps.confirm(CONFIRM_TITLE, question))) {
        throw new WalletRpcError('user rejected the request', 4001);
      }
      try {
        return await deps.invoke('wallet_provider_request', { method, params: list });
      } catch (e) {
        throw normalizeWalletInvokeError(e);
      }
    },
    on(event, listener) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(listener);
      return provider;
    },
    removeListener(event, listener) {
      listeners.get(event)?.delete(listener);
      return provider;
    },
  };
  return provider;
}

let installed: Eip1193Provider | null = null;
let prefs: WalletPrefs = { confirmSignatures: false, autoSendRewards: true };
let rpcUrlsInUse: string[] = [];

export function walletPrefs(): WalletPrefs {
  return prefs;
}
export function setWalletPrefs(p: Partial<WalletPrefs>): void {
  prefs = { ...prefs, ...p };
}
export function ethereumProvider(): Eip1193Provider | null {
  return installed;
}

/** Configures the native wallet for the page's chain and installs the provider (desktop only). */
export async function installDesktopWalletProvider(
  deps: Omit<ProviderDeps, 'prefs'> & { desktop: boolean; rpcUrls: string[] },
): Promise<Eip1193Provider> {
  if (!deps.desktop) throw new Error('Quillmarsh wallet requires the desktop app (AppImage).');
  rpcUrlsInUse = [...deps.rpcUrls];
  await deps.invoke('wallet_configure', { chainId: CHAIN_ID, rpcUrls: rpcUrlsInUse }).catch(() => {});
  try {
    const st = await deps.invoke<{ confirmSignatures?: boolean; autoSendRewards?: boolean }>('wallet_status');
    prefs = { confirmSignatures: st.confirmSignatures === true, autoSendRewards: st.autoSendRewards !== false };
  } catch {
    prefs = { confirmSignatures: false, autoSendRewards: true };
  }
  installed = createDesktopWalletProvider({ ...deps, prefs: () => prefs });
  return installed;
}

/** A new endpoint list goes to the native wallet; best effort. */
export function updateRpcUrls(invoke: ProviderDeps['invoke'], rpcUrls: string[]): void {
  if (rpcUrls.length === rpcUrlsInUse.length && rpcUrls.every((u, i) => u === rpcUrlsInUse[i])) return;
  rpcUrlsInUse = [...rpcUrls];
  invoke('wallet_configure', { chainId: CHAIN_ID, rpcUrls: rpcUrlsInUse }).catch(() => {});
}
