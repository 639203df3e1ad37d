// The staff's and uploaders' writes to the moderation ledger and the roles
// contract. Each write is one eth_sendTransaction through the page's wallet
// provider, so the wallet's confirmation applies; the chain is asked first
// with a plain JSON-RPC read, so a chain that is down is said before anything
// is signed. Each failure says what could not be done and why.
import { Interface } from 'ethers';
import { ChainUnreachable } from './ledger';
import { decisionCall, ledgerDomain, submissionRecord, typedDataJson, type SubmittedRelease } from './lib/moderation-decision';
import { revertReason } from './lib/rpc-error';
import { jsonRpc, RpcAnswerError, type Http } from './roles';
import { deployed, RPC_URLS } from './config';
import type { AppContext } from './context';
import { ethereumProvider, type Eip1193Provider } from './wallet-provider';

export const UNLOCK_FIRST = 'Unlock the wallet first (menu: Wallet).';
export const NO_LEDGER = 'This build has no moderation ledger, so approvals and rejections cannot be recorded here.';

/** The ledger's calls after the first decision; the one place their shape is written down. */
export const LEDGER_WRITE_ABI = [
  'function secondReview(bytes32 contentHash, bool approve)',
  'function challenge(bytes32 contentHash)',
  'function resolve(bytes32 contentHash, bool approve)',
  'function settle(bytes32 contentHash)',
  'function claimCredits()',
];

/** The roles contract's administration calls. */
export const ROLES_WRITE_ABI = [
  'function promoteModerator(address account)',
  'function demoteModerator(address account)',
  'function allowFormat(string name)',
  'function retireFormat(string name)',
];

export interface ChainWriter {
  provider: Eip1193Provider | null;
  /** The unlocked wallet's address, which sends. */
  from: string | null;
  rpcUrls: readonly string[];
  http: Http;
  /** Pause between receipt polls, in milliseconds. */
  pollMs?: number;
  /** Receipt polls before the page stops waiting. */
  polls?: number;
}

export class ChainWriteError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ChainWriteError';
  }
}

const NOTHING_CHANGED = 'Nothing was changed.';

/** A read that tells a chain that cannot be reached apart from one that answered no. */
async function read(rpcUrls: readonly string[], http: Http, method: string, params: unknown[]): Promise<unknown> {
  try {
    return await jsonRpc(rpcUrls, http, method, params);
  } catch (e) {
    if (e instanceof RpcAnswerError) throw e;
    throw new ChainUnreachable(e instanceof Error && e.message !== '' ? e.message : 'no answer');
  }
}

/** The latest block's time, in Unix seconds: the clock the contracts' windows run on. */
export async function chainTime(rpcUrls: readonly string[], http: Http): Promise<number> {
  const block = await read(rpcUrls, http, 'eth_getBlockByNumber', ['latest', false]);
  const ts = (block as { timestamp?: unknown } | null)?.timestamp;
  if (typeof ts !== 'string' || !/^0x[0-9a-fA-F]{1,16}$/.test(ts)) throw new RpcAnswerError('no block time');
  return parseInt(ts, 16);
}

function unreachableText(what: string, e: unknown): string {
  const detail = e instanceof ChainUnreachable ? e.message.replace(/^The chain cannot be reached: /, '') : e instanceof Error ? e.message : '';
  return `${what} could not be sent: the chain cannot be reached${detail ? ` (${detail})` : ''}. ${NOTHING_CHANGED}`;
}

/** What a refusal by the wallet or the chain means, in words. */
export function refusalText(what: string, e: unknown): string {
  if (typeof e === 'object' && e !== null && (e as { code?: unknown }).code === 4001) return `${what} was not sent: it was declined in the wallet. ${NOTHING_CHANGED}`;
  const reason = revertReason(e);
  if (reason !== null) return `${what} was refused by the contract: ${reason}. ${NOTHING_CHANGED}`;
  const message = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
  return `${what} could not be sent${message ? `: ${message}` : ''}. ${NOTHING_CHANGED}`;
}

/** Checks the chain answers, before the wallet is asked for anything. */
async function chainAnswers(w: ChainWriter, what: string): Promise<void> {
  if (!w.provider || !w.from) throw new ChainWriteError(UNLOCK_FIRST);
  try {
    await read(w.rpcUrls, w.http, 'eth_blockNumber', []);
  } catch (e) {
    throw new ChainWriteError(unreachableText(what, e));
  }
}

/** Waits until the transaction is in a block; a failed one is a refusal. */
async function mined(w: ChainWriter, what: string, tx: string): Promise<void> {
  const polls = w.polls ?? 60;
  for (let i = 0; i < polls; i += 1) {
    let receipt: unknown = null;
    try {
      receipt = await read(w.rpcUrls, w.http, 'eth_getTransactionReceipt', [tx]);
    } catch {
      // The chain went away after taking the transaction: it may still be mined.
    }
    if (typeof receipt === 'object' && receipt !== null) {
      if ((receipt as { status?: unknown }).status === '0x0') throw new ChainWriteError(`${what} failed on the chain (transaction ${tx}). ${NOTHING_CHANGED}`);
      return;
    }
    await new Promise((done) => setTimeout(done, w.pollMs ?? 1000));
  }
  throw new ChainWriteError(`${what} was sent (transaction ${tx}) but is not recorded yet; reload in a while to see it.`);
}

/** One call sent from the wallet and waited for; answers the transaction hash. */
export async function sendWrite(w: ChainWriter, what: string, to: string, data: string): Promise<string> {
  await chainAnswers(w, what);
  let tx: unknown;
  try {
    tx = await w.provider!.request({ method: 'eth_sendTransaction', params: [{ from: w.from, to, data, value: '0x0' }] });
  } catch (e) {
    throw new ChainWriteError(refusalText(what, e));
  }
  if (typeof tx !== 'string' || !/^0x[0-9a-fA-F]{64}$/.test(tx)) throw new ChainWriteError(`${what} was sent, but the wallet gave no transaction hash.`);
  await mined(w, what, tx);
  return tx;
}

const ledgerData = (fn: string, args: unknown[]) => new Interface(LEDGER_WRITE_ABI).encodeFunctionData(fn, args);
const rolesData = (fn: string, args: unknown[]) => new Interface(ROLES_WRITE_ABI).encodeFunctionData(fn, args);

export interface DecisionDeps extends ChainWriter {
  ledger: string;
  chainId: number;
}

/**
 * The first decision: the release's submission record signed as typed data,
 * then sent with the vote to the ledger. Both steps go through the provider,
 * so the wallet's gate applies to each. Answers the transaction hash.
 */
export async function recordDecision(deps: DecisionDeps, r: SubmittedRelease, approve: boolean): Promise<string> {
  const what = approve ? 'The approval' : 'The rejection';
  if (!deployed(deps.ledger)) throw new ChainWriteError(NO_LEDGER);
  if (!deps.provider || !deps.from) throw new ChainWriteError(UNLOCK_FIRST);
  const built = submissionRecord(r);
  if (!built.ok) throw new ChainWriteError(built.why);
  await chainAnswers(deps, what);
  let signature: unknown;
  try {
    signature = await deps.provider.request({
      method: 'eth_signTypedData_v4',
      params: [deps.from, typedDataJson(ledgerDomain(deps.chainId, deps.ledger), built.record)],
    });
  } catch (e) {
    throw new ChainWriteError(refusalText(what, e));
  }
  if (typeof signature !== 'string') throw new ChainWriteError('The wallet gave no signature.');
  const call = decisionCall(deps.ledger, built.record, approve, signature);
  return sendWrite(deps, what, call.to, call.data);
}

export const secondReview = (w: ChainWriter, ledger: string, contentHash: string, approve: boolean) =>
  sendWrite(w, 'The second review', ledger, ledgerData('secondReview', [contentHash, approve]));

export const challenge = (w: ChainWriter, ledger: string, contentHash: string) =>
  sendWrite(w, 'The challenge', ledger, ledgerData('challenge', [contentHash]));

export const resolve = (w: ChainWriter, ledger: string, contentHash: string, approve: boolean) =>
  sendWrite(w, 'The resolution', ledger, ledgerData('resolve', [contentHash, approve]));

export const settle = (w: ChainWriter, ledger: string, contentHash: string) =>
  sendWrite(w, 'Settling', ledger, ledgerData('settle', [contentHash]));

export const claimCredits = (w: ChainWriter, ledger: string) => sendWrite(w, 'The claim of reward credits', ledger, ledgerData('claimCredits', []));

export const promoteModerator = (w: ChainWriter, roles: string, account: string) =>
  sendWrite(w, 'The promotion', roles, rolesData('promoteModerator', [account]));

export const demoteModerator = (w: ChainWriter, roles: string, account: string) =>
  sendWrite(w, 'The demotion', roles, rolesData('demoteModerator', [account]));

export const allowFormat = (w: ChainWriter, roles: string, name: string) =>
  sendWrite(w, `Allowing "${name}"`, roles, rolesData('allowFormat', [name]));

export const retireFormat = (w: ChainWriter, roles: string, name: string) =>
  sendWrite(w, `Retiring "${name}"`, roles, rolesData('retireFormat', [name]));

/** Where a view reads the chain's clock and sends from; tests give their own. */
export interface ViewChain {
  /** The chain's time in Unix seconds: the ledger's windows run on it. */
  now(): Promise<number>;
  writer(): ChainWriter;
}

/** The page's own: its endpoints, its wallet provider and the unlocked address. */
export function pageChain(ctx: Pick<AppContext, 'http' | 'store'>): ViewChain {
  return {
    now: () => chainTime(RPC_URLS, ctx.http),
    writer: () => ({ provider: ethereumProvider(), from: ctx.store.get().wallet?.address ?? null, rpcUrls: RPC_URLS, http: ctx.http }),
  };
}
