// What the moderation ledger says of releases: read from the chain with plain
// JSON-RPC requests (no wallet, nothing sent that costs anything), by the
// releases' content hashes. A release is published while an approval stands
// on the ledger; the page never takes a document's own word for it.
import { CONTRACTS, deployed, RPC_URLS } from './config';
import { hexResult, jsonRpc, RpcAnswerError, type Http } from './roles';

export type LedgerStatus = 'none' | 'decided' | 'confirmed' | 'disputed' | 'challenged' | 'settled';
const STATUSES: readonly LedgerStatus[] = ['none', 'decided', 'confirmed', 'disputed', 'challenged', 'settled'];

/** The outcome in force for one content hash. */
export interface LedgerOutcome {
  status: LedgerStatus;
  /** The decision in force: the first moderator's until a second review disagrees and an administrator resolves. */
  approved: boolean;
  /** What was decided on: the upload's uploader and the hash of its CID text. */
  uploader: string;
  cidHash: string;
}

/** One release's whole record on the ledger, as `decisionOf` answers it. Times are Unix seconds, 0 when not yet. */
export interface LedgerDecision extends LedgerOutcome {
  submittedAt: number;
  firstModerator: string;
  firstApprove: boolean;
  decidedAt: number;
  secondModerator: string;
  secondApprove: boolean;
  reviewedAt: number;
  challengedAt: number;
  resolver: string;
  settledAt: number;
}

/** The ledger's reads and events that the page uses; the one place their shape is written down. */
export const LEDGER_READ_ABI = [
  'function decisionOf(bytes32 contentHash) view returns ((uint8 status, bool approved, bytes32 cidHash, address uploader, uint256 submittedAt, address firstModerator, bool firstApprove, uint64 decidedAt, address secondModerator, bool secondApprove, uint64 reviewedAt, uint64 challengedAt, address resolver, uint64 settledAt))',
  'function credits(address moderator) view returns (uint256)',
  'function claimedCredits(address moderator) view returns (uint256)',
  'function CHALLENGE_WINDOW_DAYS() view returns (uint256)',
  'event Decided(bytes32 indexed contentHash, address indexed moderator, bool approve, bytes32 cidHash, address uploader)',
  'event SecondReview(bytes32 indexed contentHash, address indexed moderator, bool approve)',
  'event Challenged(bytes32 indexed contentHash, address indexed uploader)',
  'event Settled(bytes32 indexed contentHash, bool approved, address resolver)',
];

export class ChainUnreachable extends Error {
  constructor(detail: string) {
    super(`The chain cannot be reached: ${detail}`);
    this.name = 'ChainUnreachable';
  }
}

/** The hash a decision names the upload's CID by. */
export async function cidHashOf(cid: string): Promise<string> {
  const { keccak256, toUtf8Bytes } = await import('ethers');
  return keccak256(toUtf8Bytes(cid));
}

/**
 * What a release shows as, from the ledger's outcome for its content hash
 * (none: nobody decided yet). A decision counts only for the upload it was
 * made on, same uploader and same CID: a copy of approved content
 * under another name or CID stays pending.
 */
export function releaseStatus(
  o: LedgerOutcome | undefined,
  release: { uploader: string; cidHash: string },
): 'published' | 'pending' | 'rejected' {
  if (!o) return 'pending';
  if (o.uploader.toLowerCase() !== release.uploader.toLowerCase() || o.cidHash.toLowerCase() !== release.cidHash.toLowerCase()) return 'pending';
  if (o.status === 'decided' || o.status === 'confirmed' || o.status === 'settled') return o.approved ? 'published' : 'rejected';
  return 'pending';
}

/** One event as the fold needs it: its name, content hash and the vote or outcome it carries. */
export interface LedgerEvent {
  name: 'Decided' | 'SecondReview' | 'Challenged' | 'Settled';
  contentHash: string;
  /** Decided and SecondReview: the vote; Settled: the outcome. */
  approve: boolean;
  /** Decided: what was decided on. */
  uploader?: string;
  cidHash?: string;
  /** The block it was recorded in, when the endpoint said. */
  block?: number;
}

/**
 * The outcome of each content hash after its events in chain order. Events
 * that do not fit the state they arrive in (a hostile endpoint may send
 * anything) are skipped, as the ledger itself would have refused them.
 */
export function foldLedgerEvents(events: Iterable<LedgerEvent>): Map<string, LedgerOutcome> {
  const out = new Map<string, LedgerOutcome>();
  for (const e of events) {
    const key = e.contentHash.toLowerCase();
    const d = out.get(key);
    if (e.name === 'Decided') {
      if (!d) out.set(key, { status: 'decided', approved: e.approve, uploader: e.uploader ?? '', cidHash: e.cidHash ?? '' });
    } else if (e.name === 'SecondReview') {
      if (d?.status === 'decided') d.status = e.approve === d.approved ? 'confirmed' : 'disputed';
    } else if (e.name === 'Challenged') {
      if (d?.status === 'confirmed') d.status = 'challenged';
    } else if (d && d.status !== 'settled' && d.status !== 'none') {
      d.status = 'settled';
      d.approved = e.approve;
    }
  }
  return out;
}

// At most this many events are taken from one answer: the ledger of a real
// catalogue holds a few per release.
const MAX_EVENTS = 400_000;

interface RawLog {
  topics?: unknown;
  data?: unknown;
  blockNumber?: unknown;
  logIndex?: unknown;
}

/** The ledger's events out of an eth_getLogs result, in chain order; what is not one of them is dropped. */
export async function ledgerEventsOf(logs: unknown): Promise<LedgerEvent[]> {
  if (!Array.isArray(logs)) throw new RpcAnswerError('no list of logs');
  const { Interface } = await import('ethers');
  const abi = new Interface(LEDGER_READ_ABI);
  const num = (v: unknown) => (typeof v === 'string' && /^0x[0-9a-fA-F]{1,16}$/.test(v) ? parseInt(v, 16) : -1);
  const ordered = logs
    .slice(0, MAX_EVENTS)
    .filter((l): l is RawLog => typeof l === 'object' && l !== null)
    .map((l, i) => ({ l, block: num(l.blockNumber), index: num(l.logIndex), i }))
    .sort((a, b) => a.block - b.block || a.index - b.index || a.i - b.i);
  const events: LedgerEvent[] = [];
  for (const { l, block } of ordered) {
    if (!Array.isArray(l.topics) || !l.topics.every((t) => typeof t === 'string') || typeof l.data !== 'string') continue;
    let parsed;
    try {
      parsed = abi.parseLog({ topics: l.topics as string[], data: l.data });
    } catch {
      continue;
    }
    if (!parsed) continue;
    const name = parsed.name as LedgerEvent['name'];
    const contentHash = String(parsed.args[0]);
    const at = block >= 0 ? { block } : {};
    if (name === 'Decided')
      events.push({ name, contentHash, approve: parsed.args[2] === true, cidHash: String(parsed.args[3]), uploader: String(parsed.args[4]), ...at });
    else if (name === 'SecondReview') events.push({ name, contentHash, approve: parsed.args[2] === true, ...at });
    else if (name === 'Challenged') events.push({ name, contentHash, approve: false, ...at });
    else if (name === 'Settled') events.push({ name, contentHash, approve: parsed.args[1] === true, ...at });
  }
  return events;
}

/** A `decisionOf` answer as a record. */
export async function decisionFromResult(hex: string): Promise<LedgerDecision> {
  const { Interface } = await import('ethers');
  const [d] = new Interface(LEDGER_READ_ABI).decodeFunctionResult('decisionOf', hex);
  const n = (v: unknown) => Number(v as bigint);
  const status = STATUSES[n(d.status)];
  if (!status) throw new RpcAnswerError('unknown decision status');
  return {
    status,
    approved: d.approved === true,
    cidHash: String(d.cidHash),
    uploader: String(d.uploader),
    submittedAt: n(d.submittedAt),
    firstModerator: String(d.firstModerator),
    firstApprove: d.firstApprove === true,
    decidedAt: n(d.decidedAt),
    secondModerator: String(d.secondModerator),
    secondApprove: d.secondApprove === true,
    reviewedAt: n(d.reviewedAt),
    challengedAt: n(d.challengedAt),
    resolver: String(d.resolver),
    settledAt: n(d.settledAt),
  };
}

export interface LedgerReader {
  /** The outcome in force of every release the ledger holds, by lower-case content hash. */
  outcomes(): Promise<Map<string, LedgerOutcome>>;
  /** One release's whole record. */
  decisionOf(contentHash: string): Promise<LedgerDecision>;
  /** Reward credits not yet claimed by a moderator. */
  creditsOf(moderator: string): Promise<bigint>;
}

/** No ledger in this build: nothing is decided, so nothing is published. */
export const NO_LEDGER: LedgerReader = {
  outcomes: async () => new Map(),
  decisionOf: async () => {
    throw new Error('No moderation ledger is configured in this build.');
  },
  creditsOf: async () => 0n,
};

/**
 * Blocks this far below the chain's head are taken as final: their events
 * are kept between reads, and only the blocks above them are asked for
 * again, so a block dropped from the chain near its head cannot leave a
 * decision behind.
 */
export const FINAL_DEPTH = 64;

/** A block number as an endpoint writes it. */
export function blockNumberOf(v: unknown): number {
  if (typeof v !== 'string' || !/^0x[0-9a-fA-F]{1,13}$/.test(v)) throw new RpcAnswerError('no block number');
  return parseInt(v, 16);
}

const hexBlock = (n: number) => `0x${n.toString(16)}`;

export class ChainLedgerReader implements LedgerReader {
  /** Events of the blocks up to `finalThrough`, kept from earlier reads. */
  private final: LedgerEvent[] = [];
  private finalThrough = -1;
  /** Reads run one after another: each goes on from where the last one stopped. */
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly ledger: string,
    private readonly rpcUrls: readonly string[],
    private readonly http: Http,
  ) {}

  private async rpc(method: string, params: unknown[]): Promise<unknown> {
    try {
      return await jsonRpc(this.rpcUrls, this.http, method, params);
    } catch (e) {
      // An answer that says no is the chain's own word; anything else means it cannot be reached.
      if (e instanceof RpcAnswerError) throw e;
      throw new ChainUnreachable(e instanceof Error ? e.message : 'no answer');
    }
  }

  private async call(fn: string, args: unknown[]): Promise<string> {
    const { Interface } = await import('ethers');
    const data = new Interface(LEDGER_READ_ABI).encodeFunctionData(fn, args);
    return hexResult(await this.rpc('eth_call', [{ to: this.ledger, data }, 'latest']));
  }

  /**
   * Every release's outcome. The first read takes the ledger's whole log;
   * later reads ask only for the blocks above the ones taken as final.
   */
  outcomes(): Promise<Map<string, LedgerOutcome>> {
    const read = this.queue.then(() => this.readOutcomes());
    this.queue = read.catch(() => undefined);
    return read;
  }

  private async readOutcomes(): Promise<Map<string, LedgerOutcome>> {
    const head = blockNumberOf(await this.rpc('eth_blockNumber', []));
    const from = this.finalThrough + 1;
    // An endpoint behind the one asked before has nothing newer to give.
    if (head < from) return foldLedgerEvents(this.final);
    const logs = await this.rpc('eth_getLogs', [{ address: this.ledger, fromBlock: hexBlock(from), toBlock: hexBlock(head) }]);
    // An event outside the range asked for is not the answer to this request.
    const fresh = (await ledgerEventsOf(logs)).filter((e) => e.block === undefined || (e.block >= from && e.block <= head));
    const all = [...this.final, ...fresh];
    const finalThrough = head - FINAL_DEPTH;
    // An event without its block cannot be placed: nothing is taken as final then, and the range is read again.
    if (finalThrough > this.finalThrough && fresh.every((e) => e.block !== undefined)) {
      this.final = [...this.final, ...fresh.filter((e) => e.block! <= finalThrough)];
      this.finalThrough = finalThrough;
    }
    return foldLedgerEvents(all);
  }

  async decisionOf(contentHash: string): Promise<LedgerDecision> {
    return decisionFromResult(await this.call('decisionOf', [contentHash]));
  }

  async creditsOf(moderator: string): Promise<bigint> {
    const { Interface } = await import('ethers');
    const [n] = new Interface(LEDGER_READ_ABI).decodeFunctionResult('credits', await this.call('credits', [moderator]));
    return n as bigint;
  }
}

export function ledgerReader(http: Http): LedgerReader {
  return deployed(CONTRACTS.moderationLedger) ? new ChainLedgerReader(CONTRACTS.moderationLedger, RPC_URLS, http) : NO_LEDGER;
}
