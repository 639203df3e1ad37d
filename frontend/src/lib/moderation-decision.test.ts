import { AbiCoder, concat, id, Interface, keccak256, toUtf8Bytes, TypedDataEncoder, verifyTypedData, Wallet } from 'ethers';
import { describe, expect, it } from 'vitest';
import {
  daysWaiting,
  decisionCall,
  reviewState,
  uploadState,
  type DecisionRecord,
  LEDGER_ABI,
  ledgerDomain,
  REVIEW_WINDOW_DAYS,
  submissionRecord,
  SUBMISSION_TYPES,
  typedDataJson,
  windowOpen,
  type SubmittedRelease,
} from './moderation-decision';

const LEDGER = '0x1111111111111111111111111111111111111111';
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const release: SubmittedRelease = {
  cid: CID,
  contentHash: `0x${'AB'.repeat(32)}`,
  uploader: '0x2222222222222222222222222222222222222222',
  submittedAt: 1_700_000_000,
};

describe('submission record', () => {
  it('hashes the CID text with keccak-256 and keeps the other fields', () => {
    const r = submissionRecord(release);
    expect(r).toEqual({
      ok: true,
      record: { contentHash: `0x${'ab'.repeat(32)}`, cidHash: keccak256(toUtf8Bytes(CID)), uploader: release.uploader, submittedAt: 1_700_000_000 },
    });
  });

  it.each([
    ['no cid', { cid: '' }, 'The release names no CID.'],
    ['no content hash', { contentHash: null }, 'The release has no content hash.'],
    ['short content hash', { contentHash: '0xabcd' }, 'The release has no content hash.'],
    ['uploader not an address', { uploader: 'someone' }, 'The release names no uploader address.'],
    ['no submission time', { submittedAt: null }, 'The release has no submission time.'],
    ['negative submission time', { submittedAt: -1 }, 'The release has no submission time.'],
    ['fractional submission time', { submittedAt: 1.5 }, 'The release has no submission time.'],
  ] as [string, Partial<SubmittedRelease>, string][])('%s is refused', (_name, patch, why) => {
    expect(submissionRecord({ ...release, ...patch })).toEqual({ ok: false, why });
  });
});

describe('typed data', () => {
  const record = (submissionRecord(release) as { ok: true; record: Parameters<typeof typedDataJson>[1] }).record;
  const domain = ledgerDomain(42161, LEDGER);

  it('hashes as EIP-712 over the named domain and fields, computed by hand', () => {
    const coder = AbiCoder.defaultAbiCoder();
    const domainSeparator = keccak256(coder.encode(
      ['bytes32', 'bytes32', 'bytes32', 'uint256', 'address'],
      [id('EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)'), id('ModerationLedger'), id('1'), 42161, LEDGER],
    ));
    const structHash = keccak256(coder.encode(
      ['bytes32', 'bytes32', 'bytes32', 'address', 'uint256'],
      [id('Submission(bytes32 contentHash,bytes32 cidHash,address uploader,uint256 submittedAt)'), record.contentHash, record.cidHash, record.uploader, record.submittedAt],
    ));
    const digest = keccak256(concat(['0x1901', domainSeparator, structHash]));
    expect(TypedDataEncoder.hash(domain, SUBMISSION_TYPES, record)).toBe(digest);
  });

  it('sends the JSON that ethers reads as the same payload', () => {
    const sent = JSON.parse(typedDataJson(domain, record));
    expect(sent.primaryType).toBe('Submission');
    expect(sent.message.submittedAt).toBe('1700000000');
    const { EIP712Domain: _d, ...types } = sent.types;
    expect(TypedDataEncoder.hash(sent.domain, types, sent.message)).toBe(TypedDataEncoder.hash(domain, SUBMISSION_TYPES, record));
  });

  it('a real signature over it recovers the moderator', async () => {
    const moderator = new Wallet(`0x${'44'.repeat(32)}`);
    const signature = await moderator.signTypedData(domain, SUBMISSION_TYPES, record);
    expect(verifyTypedData(domain, SUBMISSION_TYPES, record, signature)).toBe(moderator.address);
    // Signed for another ledger or chain, it is another moderator's word.
    expect(verifyTypedData(ledgerDomain(1, LEDGER), SUBMISSION_TYPES, record, signature)).not.toBe(moderator.address);
  });

  it('the ledger call carries the record, the decision and the signature', () => {
    const sig = `0x${'5'.repeat(130)}`;
    const tx = decisionCall(LEDGER, record, false, sig);
    expect(tx.to).toBe(LEDGER);
    const [s, approve, signature] = new Interface(LEDGER_ABI).decodeFunctionData('decide', tx.data);
    expect([s.contentHash, s.cidHash, s.uploader, s.submittedAt]).toEqual([record.contentHash, record.cidHash, record.uploader, 1_700_000_000n]);
    expect([approve, signature]).toEqual([false, sig]);
  });
});

describe('review window', () => {
  const DAY = 86_400;
  const at = 1_000_000;
  it.each([
    ['just submitted', 0, 0, true],
    ['one second short of a day', DAY - 1, 0, true],
    ['exactly one day', DAY, 1, true],
    ['last second of the window', REVIEW_WINDOW_DAYS * DAY - 1, REVIEW_WINDOW_DAYS - 1, true],
    ['window closed', REVIEW_WINDOW_DAYS * DAY, REVIEW_WINDOW_DAYS, false],
    ['clock behind the submission', -5 * DAY, 0, true],
  ])('%s', (_name, elapsed, days, open) => {
    expect(daysWaiting(at, at + elapsed)).toBe(days);
    expect(windowOpen(at, at + elapsed, REVIEW_WINDOW_DAYS)).toBe(open);
  });
});

describe('ledger states in words', () => {
  const [UP, M1, M2, AD, OTHER] = ['0xAa', '0xB1', '0xB2', '0xAd', '0xCc'].map((p) => p.padEnd(42, '0'));
  const NOBODY = `0x${'0'.repeat(40)}`;
  const DAY = 86_400;
  const T = 1_800_000_000;
  const rec = (patch: Partial<DecisionRecord>): DecisionRecord => ({
    status: 'decided',
    approved: true,
    uploader: UP,
    firstModerator: M1,
    firstApprove: true,
    secondModerator: NOBODY,
    secondApprove: false,
    reviewedAt: 0,
    resolver: NOBODY,
    ...patch,
  });
  const confirmed = (daysAgo: number) => rec({ status: 'confirmed', secondModerator: M2, secondApprove: true, reviewedAt: T - daysAgo });
  const disputed = rec({ status: 'disputed', secondModerator: M2, secondApprove: false });
  const challenged = rec({ status: 'challenged', secondModerator: M2, secondApprove: true, reviewedAt: T - DAY });
  const mod = (address: string) => ({ address, role: 'moderator' as const });
  const admin = (address: string) => ({ address, role: 'administrator' as const });

  it.each([
    ['nothing decided, to a moderator', null, mod(OTHER), 'Waiting for a first review.', ['approve', 'reject']],
    ['nothing decided, to its uploader', null, mod(UP), 'Waiting for a first review. You uploaded it, so another moderator decides.', []],
    ['a first approval, to another moderator', rec({}), mod(M2), `Approved by ${M1}, waiting for a second review.`, ['agree', 'disagree']],
    ['a first rejection, to its moderator', rec({ firstApprove: false, approved: false }), mod(M1), `Rejected by ${M1}, waiting for a second review. You gave the first review; another moderator gives the second.`, []],
    ['a first decision, to the uploader who moderates', rec({}), mod(UP.toUpperCase().replace('0X', '0x')), `Approved by ${M1}, waiting for a second review. You uploaded it.`, []],
    ['an agreement inside its window', confirmed(6 * DAY + DAY - 1), mod(OTHER), `Approved by ${M1} and ${M2}; the uploader may challenge it for 1 more day.`, []],
    ['an agreement just reviewed', confirmed(0), mod(OTHER), `Approved by ${M1} and ${M2}; the uploader may challenge it for 7 more days.`, []],
    ['an agreement after seven whole days', confirmed(7 * DAY), mod(OTHER), `Approved by ${M1} and ${M2}; the challenge window has closed, so it can be settled.`, ['settle']],
    ['a dispute, to an administrator', disputed, admin(AD), `Disputed: approved by ${M1}, rejected by ${M2}; waiting for an administrator.`, ['resolve-approve', 'resolve-reject']],
    ['a dispute, to a moderator', disputed, mod(OTHER), `Disputed: approved by ${M1}, rejected by ${M2}; waiting for an administrator.`, []],
    ['a dispute, to the administrator who reviewed it', disputed, admin(M2), `Disputed: approved by ${M1}, rejected by ${M2}; waiting for an administrator.`, []],
    ['a challenge, to an administrator', challenged, admin(AD), `Challenged by the uploader: approved by ${M1} and ${M2}; waiting for an administrator.`, ['resolve-approve', 'resolve-reject']],
    ['a challenge, to the administrator who uploaded', challenged, admin(UP), `Challenged by the uploader: approved by ${M1} and ${M2}; waiting for an administrator.`, []],
    ['a resolution', rec({ status: 'settled', approved: false, resolver: AD }), admin(OTHER), `Settled by the administrator ${AD}: rejected.`, []],
    ['a settled agreement', rec({ status: 'settled', approved: true }), mod(OTHER), 'Settled: published.', []],
  ] as const)('%s', (_name, d, viewer, text, actions) => {
    expect(reviewState(d, UP, viewer, T)).toEqual({ text, actions });
  });

  it('offers nothing to somebody without a role', () => {
    for (const d of [null, rec({})]) expect(reviewState(d, UP, { address: OTHER, role: 'none' }, T).actions).toEqual([]);
  });

  it.each([
    ['nothing decided', null, 'Waiting for a first review.', false],
    ['a first rejection', rec({ firstApprove: false, approved: false }), 'Rejected by a moderator; waiting for a second review.', false],
    ['an agreement inside its window', confirmed(2 * DAY), 'Approved by two moderators; you may challenge it for 5 more days.', true],
    ['an agreement after seven whole days', confirmed(7 * DAY), 'Approved by two moderators; the challenge window has closed.', false],
    ['a dispute', disputed, 'Disputed: the two moderators disagree; waiting for an administrator.', false],
    ['a challenge', challenged, 'Challenged by you; waiting for an administrator.', false],
    ['a resolution', rec({ status: 'settled', approved: true, resolver: AD }), `Settled by the administrator ${AD}: published.`, false],
  ] as const)('to the uploader: %s', (_name, d, text, canChallenge) => {
    expect(uploadState(d, T)).toEqual({ text, canChallenge });
  });
});
