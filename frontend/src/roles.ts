// Who may moderate or administer, behind one small interface: read from the
// roles contract when this build names one, "none" for everybody when it is
// left at the zero address. Reads are plain eth_call requests: no wallet,
// no signature, nothing sent that costs anything.
import { ALLOWED_FORMATS, CONTRACTS, deployed, RPC_URLS } from './config';
import { ChainUnreachable } from './ledger';
import { BodyTooLarge, boundedJson } from './lib/bounded-body';
import type { Role, Store } from './store';

export interface RolesReader {
  roleOf(address: string): Promise<Role>;
}

/** The roles contract's read functions that the page calls. */
export const ROLES_ABI = [
  'function isAdministrator(address account) view returns (bool)',
  'function isModerator(address account) view returns (bool)',
  'function moderators() view returns (address[])',
  'function allowedFormats() view returns (string[])',
  'function retiredFormats() view returns (string[])',
];

/** The format names a release may be uploaded in, and those retired for good. */
export interface FormatList {
  allowed: string[];
  retired: string[];
  /** Read from the roles contract, not the compiled-in list. */
  fromChain: boolean;
}

export interface FormatsReader {
  list(): Promise<FormatList>;
}

/** A build without a roles contract offers the compiled-in formats. */
export const COMPILED_FORMATS: FormatsReader = { list: async () => ({ allowed: [...ALLOWED_FORMATS], retired: [], fromChain: false }) };

export const NO_ROLES: RolesReader = { roleOf: async () => 'none' };

export class RpcAnswerError extends Error {
  constructor(detail: string) {
    super(`The chain endpoint gave no usable answer: ${detail}`);
    this.name = 'RpcAnswerError';
  }
}

/** The result of one JSON-RPC answer; throws on an error answer or one without a result. */
export function rpcResult(body: unknown): unknown {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) throw new RpcAnswerError('not a JSON-RPC answer');
  const b = body as { result?: unknown; error?: unknown };
  if (b.error !== undefined && b.error !== null) {
    const message = (b.error as { message?: unknown }).message;
    throw new RpcAnswerError(typeof message === 'string' && message !== '' ? message.slice(0, 200) : 'error answer');
  }
  if (b.result === undefined) throw new RpcAnswerError('no result');
  return b.result;
}

/** The result of one JSON-RPC answer to eth_call, as hex; throws on an error answer or a malformed one. */
export function ethCallResult(body: unknown): string {
  return hexResult(rpcResult(body));
}

export function hexResult(result: unknown): string {
  if (typeof result !== 'string' || !/^0x([0-9a-fA-F]{2})*$/.test(result)) throw new RpcAnswerError('no result');
  return result;
}

export type Http = (url: string, init?: RequestInit) => Promise<Response>;

// The largest answer taken from a chain endpoint: room for the moderation
// ledger's log of tens of thousands of releases, the largest read.
export const MAX_RPC_ANSWER_BYTES = 64 * 1024 * 1024;

/**
 * One JSON-RPC request, to each endpoint in turn until one gives a result;
 * that result, or the last endpoint's failure. Reads only: nothing
 * here needs the wallet.
 */
export async function jsonRpc(
  rpcUrls: readonly string[],
  http: Http,
  method: string,
  params: unknown[],
  maxAnswerBytes = MAX_RPC_ANSWER_BYTES,
): Promise<unknown> {
  let last: unknown = new RpcAnswerError('no endpoint configured');
  for (const url of rpcUrls) {
    try {
      const res = await http(url, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
      });
      if (!res.ok) throw new RpcAnswerError(`HTTP ${res.status}`);
      let body: unknown;
      try {
        body = await boundedJson(res, maxAnswerBytes);
      } catch (e) {
        throw e instanceof BodyTooLarge ? new RpcAnswerError('the answer is too large') : e;
      }
      return rpcResult(body);
    } catch (e) {
      last = e;
    }
  }
  throw last;
}

/** The on-chain reader: each endpoint in turn until one answers. */
export class ChainRolesReader implements RolesReader {
  constructor(
    private readonly contract: string,
    private readonly rpcUrls: readonly string[],
    private readonly http: Http,
  ) {}

  private async call(data: string): Promise<string> {
    return hexResult(await jsonRpc(this.rpcUrls, this.http, 'eth_call', [{ to: this.contract, data }, 'latest']));
  }

  async roleOf(address: string): Promise<Role> {
    const { Interface } = await import('ethers');
    const abi = new Interface(ROLES_ABI);
    const ask = async (fn: 'isAdministrator' | 'isModerator') =>
      abi.decodeFunctionResult(fn, await this.call(abi.encodeFunctionData(fn, [address])))[0] === true;
    if (await ask('isAdministrator')) return 'administrator';
    return (await ask('isModerator')) ? 'moderator' : 'none';
  }

  /** A list read; a chain that cannot be reached is told apart from one that answered no. */
  private async list(fn: 'moderators' | 'allowedFormats' | 'retiredFormats'): Promise<string[]> {
    const { Interface } = await import('ethers');
    const abi = new Interface(ROLES_ABI);
    let hex: string;
    try {
      hex = await this.call(abi.encodeFunctionData(fn, []));
    } catch (e) {
      if (e instanceof RpcAnswerError) throw e;
      throw new ChainUnreachable(e instanceof Error && e.message !== '' ? e.message : 'no answer');
    }
    return [...(abi.decodeFunctionResult(fn, hex)[0] as string[])].map(String);
  }

  moderators(): Promise<string[]> {
    return this.list('moderators');
  }

  async formats(): Promise<FormatList> {
    const [allowed, retired] = await Promise.all([this.list('allowedFormats'), this.list('retiredFormats')]);
    return { allowed, retired, fromChain: true };
  }
}

export function formatsReader(http: Http): FormatsReader {
  if (!deployed(CONTRACTS.roles)) return COMPILED_FORMATS;
  const reader = new ChainRolesReader(CONTRACTS.roles, RPC_URLS, http);
  return { list: () => reader.formats() };
}

export function rolesReader(http: Http): RolesReader {
  return deployed(CONTRACTS.roles) ? new ChainRolesReader(CONTRACTS.roles, RPC_URLS, http) : NO_ROLES;
}

/**
 * Reads the signed-in person's role into the store. A failed read leaves
 * "none": the staff views stay closed rather than open on a guess. An answer
 * that arrives after sign-out, or for another address, is dropped.
 */
export async function loadRole(reader: RolesReader, store: Store, address: string): Promise<void> {
  let role: Role = 'none';
  try {
    role = await reader.roleOf(address);
  } catch (e) {
    console.warn('roles:', e);
  }
  const s = store.get();
  if (s.signedIn && s.wallet?.address === address) store.set({ role });
}
