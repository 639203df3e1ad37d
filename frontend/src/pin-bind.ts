// The pin-reward work: the IPFS node bound to the in-app wallet in the pinner
// registry (the native side signs the bind statement with the node's key),
// then committed as a verifier candidate in the verifier assigner. Both are
// zero-value calls through the page's provider, so the wallet's auto-send
// preference decides whether they are asked about. What the chain already
// holds is read first and not sent again.
import { logRecord, messageOr } from './bridge';
import { CHAIN_ID, CONTRACTS, deployed } from './config';
import type { Invoke } from './library-folder';
import { createPinCandidateLog, type PinCandidateLog } from './lib/pin-log';
import { revertReason as contractReason } from './lib/rpc-error';
import type { Eip1193Provider } from './wallet-provider';

export const BIND_ABI = ['function bind(uint256 r, uint256 s, uint256[5] extKpub, bytes peerId)'];
export const REGISTRY_READ_ABI = ['function peerOf(address wallet) view returns (bytes)'];
export const ASSIGNER_ABI = [
  'function commitCandidate(bytes32 commitment)',
  'function commitmentOf(address pinner) view returns (bytes32 commitment, uint256 blockNumber)',
];
export const NO_REGISTRY_TEXT = 'This build has no pinner registry to bind with, so nothing was sent.';
export const UNLOCK_TEXT = 'Unlock the wallet to bind this node to it.';

export interface PinnerBindPayload {
  message: string;
  peerId: string;
  r: string;
  s: string;
  extKpub: [string, string, string, string, string];
}

/** What one run did: a null transaction means nothing was sent for that step. */
export interface PinRewardOutcome {
  peerId: string;
  bind: { state: 'sent' | 'already' | 'no-registry'; tx: string | null };
  commit: { state: 'sent' | 'already' | 'no-assigner' | 'not-bound'; tx: string | null };
}

export type PinRewardFailure = 'wallet' | 'node' | 'unreachable' | 'declined' | 'refused' | 'failed';

/** A failure of the work, with its kind so the caller can tell them apart. */
export class PinRewardError extends Error {
  readonly kind: PinRewardFailure;
  constructor(kind: PinRewardFailure, message: string) {
    super(message);
    this.name = 'PinRewardError';
    this.kind = kind;
  }
}

/** One log for the page's life, so a state is not written again on every try. */
export const pinCandidateLog: PinCandidateLog = createPinCandidateLog(logRecord);

const HEX = /^0x[0-9a-fA-F]+$/;
const ZERO_HASH = `0x${'0'.repeat(64)}`;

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

/**
 * The candidate commitment: keccak256 of the peer id bytes and a fresh
 * 32-byte salt. The chain keeps only this hash, so until the pinner reveals
 * peer id and salt nobody can see which node stands behind the candidate, and
 * the salt keeps the hash from being matched against the public bindings.
 */
export async function candidateCommitment(peerId: string, salt: Uint8Array): Promise<string> {
  if (salt.length !== 32) throw new Error('The salt must be 32 bytes.');
  const { concat, keccak256 } = await import('ethers');
  return keccak256(concat([peerId, salt]));
}

/** The parts of a provider error, whether it came from the native wallet or through ethers. */
function errorParts(e: unknown): { code: number | string | undefined; data: unknown; reason: string | undefined; text: string } {
  const o = (typeof e === 'object' && e !== null ? e : {}) as Record<string, unknown>;
  const inner = (o.error ?? (o.info as Record<string, unknown> | undefined)?.error) as Record<string, unknown> | undefined;
  const code = (typeof o.code === 'number' || typeof o.code === 'string' ? o.code : inner?.code) as number | string | undefined;
  const data = o.data ?? inner?.data;
  const reason = typeof o.reason === 'string' && o.reason !== '' ? o.reason : undefined;
  const text = typeof o.shortMessage === 'string' ? o.shortMessage : messageOr(e, '');
  return { code, data, reason, text };
}

/**
 * Why the chain refused a call: the contract's own reason where the node
 * hands it over (as a field, or as Error(string) data), else the node's
 * message without its "reverted" preamble.
 */
export function revertReason(e: unknown): string {
  const { data, reason, text } = errorParts(e);
  if (reason) return reason;
  const fromData = contractReason({ data });
  if (fromData !== null) return fromData;
  const stripped = text.replace(/^VM Exception while processing transaction: (revert )?/, '').replace(/^execution reverted:?\s*/, '');
  return stripped === '' ? text || 'reverted' : stripped;
}

/** A failed send as the person should read it: declined, refused by the chain, or not sent. */
export function sendFailure(e: unknown, what: string): PinRewardError {
  const { code, text } = errorParts(e);
  if (code === 4001 || code === 'ACTION_REJECTED') return new PinRewardError('declined', `The ${what} was declined, so it was not sent.`);
  // A JSON-RPC code means the chain's node answered: the call reached it and was turned down.
  if (typeof code === 'number' || code === 'CALL_EXCEPTION') return new PinRewardError('refused', `The chain refused the ${what}: ${revertReason(e)}`);
  return new PinRewardError('failed', `The ${what} could not be sent: ${text || 'the wallet gave no reason.'}`);
}

/** A failed read: without an answer from the chain's node there is nothing to go on. */
function readFailure(e: unknown, what: string): PinRewardError {
  const { code, text } = errorParts(e);
  if (typeof code !== 'number' && code !== 'CALL_EXCEPTION') return new PinRewardError('unreachable', `The chain cannot be reached: ${text || 'no answer.'}`);
  return new PinRewardError('failed', `The chain could not read ${what}: ${text || 'no reason given.'}`);
}

async function ethCall(provider: Eip1193Provider, to: string, data: string, what: string): Promise<string> {
  let out: unknown;
  try {
    out = await provider.request({ method: 'eth_call', params: [{ to, data }, 'latest'] });
  } catch (e) {
    throw readFailure(e, what);
  }
  if (typeof out !== 'string' || !/^0x([0-9a-fA-F]{2})*$/.test(out)) throw new PinRewardError('failed', `The chain gave no answer for ${what}.`);
  return out;
}

/** The peer id bound to the wallet in the registry, "0x" when none. */
export async function readBoundPeer(provider: Eip1193Provider, registry: string, wallet: string): Promise<string> {
  const { Interface } = await import('ethers');
  const iface = new Interface(REGISTRY_READ_ABI);
  const out = await ethCall(provider, registry, iface.encodeFunctionData('peerOf', [wallet]), 'the node binding');
  try {
    return String(iface.decodeFunctionResult('peerOf', out)[0]).toLowerCase();
  } catch {
    // "0x" comes back from an address that holds no contract.
    throw new PinRewardError('failed', `The pinner registry at ${registry} gave no answer it could read.`);
  }
}

/** The wallet's candidate commitment in the assigner, null when none. */
export async function readCommitment(provider: Eip1193Provider, assigner: string, wallet: string): Promise<string | null> {
  const { Interface } = await import('ethers');
  const iface = new Interface(ASSIGNER_ABI);
  const out = await ethCall(provider, assigner, iface.encodeFunctionData('commitmentOf', [wallet]), 'the candidate commitment');
  let value: string;
  try {
    value = String(iface.decodeFunctionResult('commitmentOf', out)[0]);
  } catch {
    throw new PinRewardError('failed', `The verifier assigner at ${assigner} gave no answer it could read.`);
  }
  return value === ZERO_HASH ? null : value;
}

// A transaction is waited for before the next step reads the state it makes.
const RECEIPT_TRIES = 120;
const RECEIPT_INTERVAL_MS = 1000;

async function send(provider: Eip1193Provider, tx: Record<string, string>, what: string): Promise<string> {
  let hash: unknown;
  try {
    hash = await provider.request({ method: 'eth_sendTransaction', params: [tx] });
  } catch (e) {
    throw sendFailure(e, what);
  }
  if (typeof hash !== 'string' || hash === '') throw new PinRewardError('failed', `The wallet gave no hash for the ${what}.`);
  for (let i = 0; i < RECEIPT_TRIES; i += 1) {
    let receipt: unknown;
    try {
      receipt = await provider.request({ method: 'eth_getTransactionReceipt', params: [hash] });
    } catch (e) {
      throw new PinRewardError('failed', `The ${what} ${hash} was sent, but its receipt could not be read: ${messageOr(e, 'no answer.')}`);
    }
    if (typeof receipt === 'object' && receipt !== null) {
      const status = (receipt as { status?: unknown }).status;
      if (status === '0x0' || status === 0) throw new PinRewardError('refused', `The chain refused the ${what}: transaction ${hash} reverted.`);
      return hash;
    }
    await new Promise((done) => setTimeout(done, RECEIPT_INTERVAL_MS));
  }
  throw new PinRewardError('failed', `The ${what} ${hash} was sent but is not in a block yet; try again later.`);
}

export interface PinRewardDeps {
  invoke: Invoke;
  provider: Eip1193Provider | null;
  log: PinCandidateLog;
  contracts?: { pinnerRegistry: string; verifierAssigner: string };
  /** 32 fresh random bytes for each commitment. */
  salt?: () => Uint8Array;
}

async function nodePayload(invoke: Invoke, wallet: string): Promise<PinnerBindPayload> {
  let answer: unknown;
  try {
    answer = await invoke<unknown>('pinner_bind_payload', { wallet, chainId: CHAIN_ID });
  } catch (e) {
    throw new PinRewardError('node', `The IPFS node gave no bind payload: ${messageOr(e, 'no reason given.')}`);
  }
  const payload = checkPayload(answer);
  if (typeof payload === 'string') throw new PinRewardError('node', payload);
  return payload;
}

/**
 * Binds the node to the wallet unless the registry already has it so, then
 * commits it as a verifier candidate unless a commitment for this binding
 * stands. A contract at the zero address is skipped: nothing is sent to it.
 */
export async function runPinReward(deps: PinRewardDeps, wallet: { unlocked: boolean; address: string | null } | null): Promise<PinRewardOutcome> {
  const registry = deps.contracts?.pinnerRegistry ?? CONTRACTS.pinnerRegistry;
  const assigner = deps.contracts?.verifierAssigner ?? CONTRACTS.verifierAssigner;
  const log = deps.log;
  try {
    if (!wallet?.unlocked || !wallet.address) throw new PinRewardError('wallet', UNLOCK_TEXT);
    const from = wallet.address;
    const payload = await nodePayload(deps.invoke, from);
    const peerId = payload.peerId.toLowerCase();
    if (!deployed(registry)) {
      log.state('no pinner registry');
      return { peerId: payload.peerId, bind: { state: 'no-registry', tx: null }, commit: { state: 'not-bound', tx: null } };
    }
    const provider = deps.provider;
    if (!provider) throw new PinRewardError('wallet', 'The wallet provider is not installed.');

    let bind: PinRewardOutcome['bind'];
    if ((await readBoundPeer(provider, registry, from)) === peerId) {
      log.state('already bound');
      bind = { state: 'already', tx: null };
    } else {
      log.state('binding');
      const tx = await send(provider, { from, to: registry, value: '0x0', data: await bindCallData(payload) }, 'bind');
      log.state(`bound ${tx}`);
      bind = { state: 'sent', tx };
    }

    if (!deployed(assigner)) {
      log.state('no verifier assigner');
      return { peerId: payload.peerId, bind, commit: { state: 'no-assigner', tx: null } };
    }
    // A commitment made before this run's new binding stood for another node.
    if (bind.state === 'already' && (await readCommitment(provider, assigner, from)) !== null) {
      log.state('already committed');
      return { peerId: payload.peerId, bind, commit: { state: 'already', tx: null } };
    }
    log.state('committing');
    const salt = (deps.salt ?? (() => crypto.getRandomValues(new Uint8Array(32))))();
    const { Interface } = await import('ethers');
    const data = new Interface(ASSIGNER_ABI).encodeFunctionData('commitCandidate', [await candidateCommitment(peerId, salt)]);
    const tx = await send(provider, { from, to: assigner, value: '0x0', data }, 'candidate commitment');
    log.state(`committed ${tx}`);
    return { peerId: payload.peerId, bind, commit: { state: 'sent', tx } };
  } catch (e) {
    const failure = e instanceof PinRewardError ? e : new PinRewardError('failed', messageOr(e, 'The pin-reward work failed.'));
    log.error(failure.message);
    throw failure;
  }
}

export type BindingState = 'this-node' | 'other-node' | 'bound' | 'not-bound' | 'no-registry' | 'no-wallet' | 'unreachable' | 'failed';

export interface BindingView {
  state: BindingState;
  /** The peer id the registry holds for the wallet. */
  peerId?: string;
  /** Why the state is not known, or why the node's own id is not. */
  message?: string;
}

/** The wallet's binding as the registry reports it, measured against this node's peer id. */
export async function readBinding(
  deps: { invoke: Invoke; provider: Eip1193Provider | null; registry?: string },
  wallet: { address: string | null } | null,
): Promise<BindingView> {
  const registry = deps.registry ?? CONTRACTS.pinnerRegistry;
  if (!deployed(registry)) return { state: 'no-registry' };
  if (!wallet?.address) return { state: 'no-wallet' };
  if (!deps.provider) return { state: 'failed', message: 'The wallet provider is not installed.' };
  let bound: string;
  try {
    bound = await readBoundPeer(deps.provider, registry, wallet.address);
  } catch (e) {
    const kind = e instanceof PinRewardError && e.kind === 'unreachable' ? 'unreachable' : 'failed';
    return { state: kind, message: messageOr(e, 'The binding could not be read.') };
  }
  if (bound === '0x') return { state: 'not-bound' };
  try {
    const own = (await nodePayload(deps.invoke, wallet.address)).peerId.toLowerCase();
    return { state: own === bound ? 'this-node' : 'other-node', peerId: bound };
  } catch (e) {
    return { state: 'bound', peerId: bound, message: messageOr(e, 'This node\'s peer id is not known.') };
  }
}

const BASE58 = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';

/**
 * A peer id as people see it elsewhere (base58 of its bytes, "12D3KooW…" or
 * "Qm…"), from the hex the node and the registry use; text that is no hex
 * passes unchanged.
 */
export function peerIdText(hexId: string): string {
  const m = /^0x((?:[0-9a-fA-F]{2})+)$/.exec(hexId);
  if (!m) return hexId;
  const bytes = m[1]!.match(/../g)!.map((b) => parseInt(b, 16));
  let n = BigInt(hexId);
  let out = '';
  while (n > 0n) {
    out = BASE58[Number(n % 58n)] + out;
    n /= 58n;
  }
  // Each leading zero byte is one leading "1".
  for (const b of bytes) {
    if (b !== 0) break;
    out = '1' + out;
  }
  return out;
}

/** The line the preferences show for a binding. */
export function bindingText(v: BindingView): string {
  switch (v.state) {
    case 'this-node':
      return 'On chain: the wallet is bound to this node.';
    case 'other-node':
      return `On chain: the wallet is bound to another node (${peerIdText(v.peerId ?? '')}).`;
    case 'bound':
      return `On chain: the wallet is bound to ${peerIdText(v.peerId ?? '')}; ${v.message}`;
    case 'not-bound':
      return 'On chain: the wallet is not bound to a node.';
    case 'no-registry':
      return 'This build has no pinner registry, so no binding is on chain.';
    case 'no-wallet':
      return 'On chain: no wallet to read the binding of.';
    case 'unreachable':
    case 'failed':
      return v.message ?? 'The binding could not be read.';
  }
}
