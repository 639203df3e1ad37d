// The IPFS node's on-chain binding to the in-app wallet: the native side signs
// a bind statement with the node's key, and the page passes it on to the
// pinner registry's bind call through the wallet's provider.
import { logRecord, messageOr } from './bridge';
import { CHAIN_ID, CONTRACTS, deployed } from './config';
import type { Invoke } from './library-folder';
import { createPinCandidateLog, type PinCandidateLog } from './lib/pin-log';
import type { Eip1193Provider } from './wallet-provider';

export const BIND_ABI = ['function bind(uint256 r, uint256 s, uint256[5] extKpub, bytes peerId)'];
export const NO_REGISTRY_TEXT = 'This build has no pinner registry to bind with, so nothing was sent.';

export interface PinnerBindPayload {
  message: string;
  peerId: string;
  r: string;
  s: string;
  extKpub: [string, string, string, string, string];
}

export interface BindOutcome {
  peerId: string;
  /** The transaction's hash, or null when there was no registry to send to. */
  tx: string | null;
}

/** One log for the page's life, so a state is not written again on every try. */
export const pinCandidateLog: PinCandidateLog = createPinCandidateLog(logRecord);

const HEX = /^0x[0-9a-fA-F]+$/;

/** The payload's shape as the bind call needs it, or a reason it cannot be used. */
export function checkPayload(answer: unknown): PinnerBindPayload | string {
  if (typeof answer !== 'object' || answer === null) return 'The node gave no bind payload.';
  const p = answer as Record<string, unknown>;
  const hex = (v: unknown) => typeof v === 'string' && HEX.test(v);
  if (!hex(p.peerId) || (p.peerId as string).length % 2 !== 0) return 'The node gave no peer id.';
  if (!hex(p.r) || !hex(p.s)) return 'The node gave no signature.';
  if (!Array.isArray(p.extKpub) || p.extKpub.length !== 5 || !p.extKpub.every(hex)) return 'The node gave no public key.';
  if (typeof p.message !== 'string') return 'The node gave no bind message.';
  return p as unknown as PinnerBindPayload;
}

/** Call data of bind(r, s, extKpub, peerId); ethers is loaded on first use. */
export async function bindCallData(p: PinnerBindPayload): Promise<string> {
  const { Interface } = await import('ethers');
  // The five key texts are numbers ("0x0" included); the peer id is its bytes.
  return new Interface(BIND_ABI).encodeFunctionData('bind', [p.r, p.s, p.extKpub.map((x) => BigInt(x)), p.peerId]);
}

export interface BindDeps {
  invoke: Invoke;
  provider: Eip1193Provider | null;
  log: PinCandidateLog;
  registry?: string;
}

export async function bindNodeToWallet(deps: BindDeps, wallet: { unlocked: boolean; address: string | null } | null): Promise<BindOutcome> {
  const registry = deps.registry ?? CONTRACTS.pinnerRegistry;
  if (!wallet?.unlocked || !wallet.address) throw new Error('Unlock the wallet to bind this node to it.');
  deps.log.state('binding');
  const fail = (message: string): never => {
    deps.log.error(message);
    throw new Error(message);
  };
  let answer: unknown;
  try {
    answer = await deps.invoke<unknown>('pinner_bind_payload', { wallet: wallet.address, chainId: CHAIN_ID });
  } catch (e) {
    return fail(messageOr(e, 'Could not read the node binding.'));
  }
  const payload = checkPayload(answer);
  if (typeof payload === 'string') return fail(payload);
  if (!deployed(registry)) {
    deps.log.state('no pinner registry');
    return { peerId: payload.peerId, tx: null };
  }
  if (!deps.provider) return fail('The wallet provider is not installed.');
  let tx: unknown;
  try {
    const data = await bindCallData(payload);
    tx = await deps.provider.request({
      method: 'eth_sendTransaction',
      params: [{ from: wallet.address, to: registry, value: '0x0', data }],
    });
  } catch (e) {
    return fail(messageOr(e, 'The bind transaction failed.'));
  }
  const hash = typeof tx === 'string' ? tx : '';
  deps.log.state(`bound ${hash}`.trim());
  return { peerId: payload.peerId, tx: hash };
}
