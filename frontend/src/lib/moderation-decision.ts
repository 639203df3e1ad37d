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

/** Whole days the uploader has to challenge an agreement, from the second review. */
export const CHALLENGE_WINDOW_DAYS = 7;

/** What a row needs of the ledger's record (see LedgerDecision). */
export interface DecisionRecord {
  status: 'none' | 'decided' | 'confirmed' | 'disputed' | 'challenged' | 'settled';
  approved: boolean;
  uploader: string;
  firstModerator: string;
  firstApprove: boolean;
  secondModerator: string;
  secondApprove: boolean;
  reviewedAt: number;
  resolver: string;
}

export type ReviewAction = 'approve' | 'reject' | 'agree' | 'disagree' | 'resolve-approve' | 'resolve-reject' | 'settle';

export interface ReviewState {
  /** The row's state in words. */
  text: string;
  /** What this viewer may do now, in the order the buttons show. */
  actions: ReviewAction[];
}

export interface Viewer {
  address: string;
  role: 'none' | 'moderator' | 'administrator';
}

const NO_ADDRESS = /^0x0{40}$/i;
const sameAddress = (a: string, b: string) => a !== '' && a.toLowerCase() === b.toLowerCase();
const verdict = (approve: boolean) => (approve ? 'Approved' : 'Rejected');
const lower = (s: string) => s.charAt(0).toLowerCase() + s.slice(1);

/** Whole days left of the challenge window; 0 once it has closed. */
export function challengeDaysLeft(reviewedAt: number, nowSeconds: number): number {
  return Math.max(0, CHALLENGE_WINDOW_DAYS - daysWaiting(reviewedAt, nowSeconds));
}

function settledText(d: DecisionRecord): string {
  const by = NO_ADDRESS.test(d.resolver) || d.resolver === '' ? '' : ` by the administrator ${d.resolver}`;
  return `Settled${by}: ${d.approved ? 'published' : 'rejected'}.`;
}

function bothText(d: DecisionRecord): string {
  return `${verdict(d.firstApprove)} by ${d.firstModerator} and ${d.secondModerator}`;
}

/**
 * A staff queue row: the ledger's record in words and what the viewer may do.
 * Nothing is offered that the ledger would refuse the viewer: no review of
 * one's own upload, no second review by the first moderator, no resolution by
 * anyone who took part or is not an administrator.
 */
export function reviewState(d: DecisionRecord | null, uploader: string, viewer: Viewer, nowSeconds: number): ReviewState {
  const me = viewer.address;
  const ownUpload = sameAddress(me, d && d.status !== 'none' ? d.uploader : uploader);
  const staff = viewer.role !== 'none';
  if (!d || d.status === 'none') {
    if (ownUpload) return { text: 'Waiting for a first review. You uploaded it, so another moderator decides.', actions: [] };
    return { text: 'Waiting for a first review.', actions: staff ? ['approve', 'reject'] : [] };
  }
  const tookPart = ownUpload || sameAddress(me, d.firstModerator) || sameAddress(me, d.secondModerator);
  const resolveActions: ReviewAction[] = viewer.role === 'administrator' && !tookPart ? ['resolve-approve', 'resolve-reject'] : [];
  switch (d.status) {
    case 'decided': {
      const text = `${verdict(d.firstApprove)} by ${d.firstModerator}, waiting for a second review.`;
      if (ownUpload) return { text: `${text} You uploaded it.`, actions: [] };
      if (sameAddress(me, d.firstModerator)) return { text: `${text} You gave the first review; another moderator gives the second.`, actions: [] };
      return { text, actions: staff ? ['agree', 'disagree'] : [] };
    }
    case 'confirmed': {
      const left = challengeDaysLeft(d.reviewedAt, nowSeconds);
      if (left > 0) return { text: `${bothText(d)}; the uploader may challenge it for ${left} more day${left === 1 ? '' : 's'}.`, actions: [] };
      return { text: `${bothText(d)}; the challenge window has closed, so it can be settled.`, actions: ['settle'] };
    }
    case 'disputed':
      return {
        text: `Disputed: ${lower(verdict(d.firstApprove))} by ${d.firstModerator}, ${lower(verdict(d.secondApprove))} by ${d.secondModerator}; waiting for an administrator.`,
        actions: resolveActions,
      };
    case 'challenged':
      return { text: `Challenged by the uploader: ${lower(bothText(d))}; waiting for an administrator.`, actions: resolveActions };
    case 'settled':
      return { text: settledText(d), actions: [] };
  }
}

/** The uploader's own view of an upload's record: in words, and whether a challenge is open. */
export function uploadState(d: DecisionRecord | null, nowSeconds: number): { text: string; canChallenge: boolean } {
  if (!d || d.status === 'none') return { text: 'Waiting for a first review.', canChallenge: false };
  switch (d.status) {
    case 'decided':
      return { text: `${verdict(d.firstApprove)} by a moderator; waiting for a second review.`, canChallenge: false };
    case 'confirmed': {
      const left = challengeDaysLeft(d.reviewedAt, nowSeconds);
      if (left > 0) return { text: `${verdict(d.approved)} by two moderators; you may challenge it for ${left} more day${left === 1 ? '' : 's'}.`, canChallenge: true };
      return { text: `${verdict(d.approved)} by two moderators; the challenge window has closed.`, canChallenge: false };
    }
    case 'disputed':
      return { text: 'Disputed: the two moderators disagree; waiting for an administrator.', canChallenge: false };
    case 'challenged':
      return { text: 'Challenged by you; waiting for an administrator.', canChallenge: false };
    case 'settled':
      return { text: settledText(d), canChallenge: false };
  }
}
