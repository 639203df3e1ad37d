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

/** One line of what a confirmation is about: a label and its value as text. */
export type ConfirmDetail = [label: string, value: string];

const ADDRESS_RE = /^0x[0-9a-fA-F]{40}$/;

/** Wei as ether, exactly: no rounding, trailing zeros dropped. */
export function etherText(v: unknown): string {
  let wei: bigint;
  try {
    wei = v === undefined || v === null || v === '0x' ? 0n : BigInt(v as string | number | bigint);
  } catch {
    return `${String(v)} (not a number)`;
  }
  const neg = wei < 0n;
  const abs = neg ? -wei : wei;
  const whole = abs / 10n ** 18n;
  const frac = (abs % 10n ** 18n).toString().padStart(18, '0').replace(/0+$/, '');
  return `${neg ? '-' : ''}${whole}${frac ? `.${frac}` : ''} ETH`;
}

/** A message to sign as the person would read it: its UTF-8 text, or its hex when it is not text. */
export function messageText(m: unknown): string {
  if (typeof m !== 'string') return JSON.stringify(m) ?? String(m);
  if (!/^0x([0-9a-fA-F]{2})*$/.test(m)) return m;
  const bytes = new Uint8Array((m.length - 2) / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(m.slice(2 + 2 * i, 4 + 2 * i), 16);
  try {
    const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    // Control and direction characters (line breaks and tabs aside) would hide what is signed.
    if (text !== '' && !/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f\u200e\u200f\u202a-\u202e\u2066-\u2069]/.test(text)) return text;
  } catch {
    // Not UTF-8: the hex itself is shown.
  }
  return m;
}

/** What a confirmation shows besides its question: the message signed, or the transaction sent. */
export function confirmationDetails(method: string, params: unknown[]): ConfirmDetail[] {
  if (method === 'eth_sendTransaction') {
    const tx = (typeof params[0] === 'object' && params[0] !== null ? params[0] : {}) as Record<string, unknown>;
    const data = typeof tx.data === 'string' ? tx.data : typeof tx.input === 'string' ? tx.input : '';
    return [
      ['To', typeof tx.to === 'string' && tx.to !== '' ? tx.to : 'nobody (creates a contract)'],
      ['Value', etherText(tx.value)],
      ['Data', data === '' || data === '0x' ? 'none' : data],
    ];
  }
  if (method === 'personal_sign') {
    // The message comes first; some callers put the address first.
    const [a, b] = params;
    const swapped = typeof a === 'string' && ADDRESS_RE.test(a) && !(typeof b === 'string' && ADDRESS_RE.test(b));
    return [['Message', messageText(swapped ? b : a)]];
  }
  if (method === 'eth_sign') return [['Message', messageText(params[1])]];
  if (method === 'eth_signTypedData_v4') {
    let typed = params[1];
    if (typeof typed === 'string') {
      try {
        typed = JSON.parse(typed);
      } catch {
        return [['Typed data', typed as string]];
      }
    }
    return [['Typed data', JSON.stringify(typed, null, 2) ?? String(typed)]];
  }
  return [];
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
  confirm(title: string, text: string, details: ConfirmDetail[]): Promise<boolean>;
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
      if (question !== null && !(await deps.confirm(CONFIRM_TITLE, question, confirmationDetails(method, list)))) {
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
