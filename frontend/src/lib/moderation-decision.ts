// Rules of the moderation ledger's decisions: the typed-data record a
// moderator signs for one submission, the ledger call that carries it, and
// the review window counted in whole days. No I/O here: the view sends what
// these functions build.
import { Interface, keccak256, toUtf8Bytes } from 'ethers';

export const LEDGER_DOMAIN_NAME = 'ModerationLedger';
export const LEDGER_DOMAIN_VERSION = '1';

/** Days a submission waits for its first review before the window closes. */
export const REVIEW_WINDOW_DAYS = 7;
const DAY_SECONDS = 86_400;

export const SUBMISSION_TYPES = {
  Submission: [
    { name: 'contentHash', type: 'bytes32' },
    { name: 'cidHash', type: 'bytes32' },
    { name: 'uploader', type: 'address' },
    { name: 'submittedAt', type: 'uint256' },
  ],
};

const EIP712_DOMAIN_TYPE = [
  { name: 'name', type: 'string' },
  { name: 'version', type: 'string' },
  { name: 'chainId', type: 'uint256' },
  { name: 'verifyingContract', type: 'address' },
];

export interface LedgerDomain {
  name: string;
  version: string;
  chainId: number;
  verifyingContract: string;
}

export interface SubmissionRecord {
  contentHash: string;
  cidHash: string;
  uploader: string;
  submittedAt: number;
}

/** The ledger's decision call; the one place its shape is written down. */
export const LEDGER_ABI = [
  'function decide((bytes32 contentHash, bytes32 cidHash, address uploader, uint256 submittedAt) submission, bool approve, bytes signature)',
];

export function ledgerDomain(chainId: number, ledger: string): LedgerDomain {
  return { name: LEDGER_DOMAIN_NAME, version: LEDGER_DOMAIN_VERSION, chainId, verifyingContract: ledger };
}

/** The part of a release a submission record is made from. */
export interface SubmittedRelease {
  cid: string;
  contentHash: string | null;
  uploader: string;
  submittedAt?: number | null;
}

export type RecordResult = { ok: true; record: SubmissionRecord } | { ok: false; why: string };

const BYTES32 = /^0x[0-9a-fA-F]{64}$/;
const ADDRESS = /^0x[0-9a-fA-F]{40}$/;

/** The submission record of a pending release, or why it cannot have one. */
export function submissionRecord(r: SubmittedRelease): RecordResult {
  if (r.cid === '') return { ok: false, why: 'The release names no CID.' };
  if (r.contentHash === null || !BYTES32.test(r.contentHash)) return { ok: false, why: 'The release has no content hash.' };
  if (!ADDRESS.test(r.uploader)) return { ok: false, why: 'The release names no uploader address.' };
  const at = r.submittedAt;
  if (typeof at !== 'number' || !Number.isSafeInteger(at) || at < 0) return { ok: false, why: 'The release has no submission time.' };
  return {
    ok: true,
    record: { contentHash: r.contentHash.toLowerCase(), cidHash: keccak256(toUtf8Bytes(r.cid)), uploader: r.uploader, submittedAt: at },
  };
}

/** The argument of eth_signTypedData_v4: the typed data as JSON text. */
export function typedDataJson(domain: LedgerDomain, record: SubmissionRecord): string {
  return JSON.stringify({
    types: { EIP712Domain: EIP712_DOMAIN_TYPE, ...SUBMISSION_TYPES },
    primaryType: 'Submission',
    domain,
    // uint256 as decimal text: JSON numbers lose precision past 2^53.
    message: { ...record, submittedAt: String(record.submittedAt) },
  });
}

/** The transaction that records a signed decision on the ledger. */
export function decisionCall(ledger: string, record: SubmissionRecord, approve: boolean, signature: string): { to: string; data: string; value: string } {
  const data = new Interface(LEDGER_ABI).encodeFunctionData('decide', [
    [record.contentHash, record.cidHash, record.uploader, BigInt(record.submittedAt)],
    approve,
    signature,
  ]);
  return { to: ledger, data, value: '0x0' };
}

/** Whole days since submission (floor); a time in the future counts as none. */
export function daysWaiting(submittedAt: number, nowSeconds: number): number {
  return Math.floor(Math.max(0, nowSeconds - submittedAt) / DAY_SECONDS);
}

/** A window of `days` whole days is open until that many days have passed. */
export function windowOpen(submittedAt: number, nowSeconds: number, days: number): boolean {
  return daysWaiting(submittedAt, nowSeconds) < days;
}
