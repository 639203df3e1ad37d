// The ledger's events folded into each release's standing, and what a
// release shows as; the reads themselves run against the real contracts in
// the chain tests.
import { AbiCoder, Interface, keccak256, toUtf8Bytes } from 'ethers';
import { describe, expect, it } from 'vitest';
import { decisionFromResult, foldLedgerEvents, LEDGER_READ_ABI, ledgerEventsOf, releaseStatus, type LedgerEvent, type LedgerOutcome } from './ledger';

const H = `0x${'ab'.repeat(32)}`;
const UP = '0x000000000000000000000000000000000000aaaa';
const CID = keccak256(toUtf8Bytes('bafyrelease'));
const decided = (approve: boolean): LedgerEvent => ({ name: 'Decided', contentHash: H, approve, uploader: UP, cidHash: CID });
const ev = (name: LedgerEvent['name'], approve = false): LedgerEvent => ({ name, contentHash: H, approve });

describe('foldLedgerEvents', () => {
  it.each<[string, LedgerEvent[], Pick<LedgerOutcome, 'status' | 'approved'> | undefined, string]>([
    ['nothing decided', [], undefined, 'pending'],
    ['a first approval stands', [decided(true)], { status: 'decided', approved: true }, 'published'],
    ['a first rejection keeps it out', [decided(false)], { status: 'decided', approved: false }, 'rejected'],
    ['agreement', [decided(true), ev('SecondReview', true)], { status: 'confirmed', approved: true }, 'published'],
    ['disagreement waits for an administrator', [decided(true), ev('SecondReview', false)], { status: 'disputed', approved: true }, 'pending'],
    ['a challenge takes it back to pending', [decided(true), ev('SecondReview', true), ev('Challenged')], { status: 'challenged', approved: true }, 'pending'],
    ['a resolution against the approval', [decided(true), ev('SecondReview', true), ev('Challenged'), ev('Settled', false)], { status: 'settled', approved: false }, 'rejected'],
    ['a resolution for it', [decided(false), ev('SecondReview', true), ev('Settled', true)], { status: 'settled', approved: true }, 'published'],
    // What the ledger itself would refuse changes nothing.
    ['a second decision is not taken', [decided(true), decided(false)], { status: 'decided', approved: true }, 'published'],
    ['a challenge before agreement', [decided(true), ev('Challenged')], { status: 'decided', approved: true }, 'published'],
    ['a settlement of nothing', [ev('Settled', true)], undefined, 'pending'],
    ['a settlement is final', [decided(true), ev('SecondReview', true), ev('Settled', true), ev('Settled', false)], { status: 'settled', approved: true }, 'published'],
  ])('%s', (_name, events, want, shown) => {
    const got = foldLedgerEvents(events).get(H);
    expect(got && { status: got.status, approved: got.approved }).toEqual(want);
    expect(releaseStatus(got, { uploader: UP.toUpperCase().replace('0X', '0x'), cidHash: CID })).toBe(shown);
  });

  it('counts a decision only for the upload it was made on', () => {
    const o = foldLedgerEvents([decided(true)]).get(H);
    expect(releaseStatus(o, { uploader: UP, cidHash: CID })).toBe('published');
    expect(releaseStatus(o, { uploader: '0x000000000000000000000000000000000000bbbb', cidHash: CID })).toBe('pending');
    expect(releaseStatus(o, { uploader: UP, cidHash: keccak256(toUtf8Bytes('bafyother')) })).toBe('pending');
  });
});

describe('ledgerEventsOf', () => {
  const abi = new Interface(LEDGER_READ_ABI);
  const log = (name: string, args: unknown[], block: number, index: number) => {
    const { topics, data } = abi.encodeEventLog(name, args);
    return { topics, data, blockNumber: `0x${block.toString(16)}`, logIndex: `0x${index.toString(16)}` };
  };

  it('reads the events in chain order and drops what is not one of them', async () => {
    const logs = [
      log('SecondReview', [H, UP, true], 5, 0),
      { topics: ['0x1234'], data: '0x', blockNumber: '0x1', logIndex: '0x0' },
      'not a log',
      { topics: 'x', data: 7 },
      log('Decided', [H, UP, true, CID, UP], 3, 1),
    ];
    const events = await ledgerEventsOf(logs);
    expect(events.map((e) => e.name)).toEqual(['Decided', 'SecondReview']);
    expect(events[0]).toMatchObject({ approve: true, cidHash: CID, uploader: expect.stringMatching(/^0x0+aaaa$/i) });
    expect(foldLedgerEvents(events).get(H)?.status).toBe('confirmed');
  });

  it.each([['an object', {}], ['text', 'x'], ['null', null]])('refuses %s for a list of logs', async (_n, v) => {
    await expect(ledgerEventsOf(v)).rejects.toThrow('no list of logs');
  });

  it('refuses a decision with a status the ledger does not have', async () => {
    const coder = AbiCoder.defaultAbiCoder();
    const Z = '0x0000000000000000000000000000000000000000';
    const row = (status: number) =>
      coder.encode(
        ['(uint8,bool,bytes32,address,uint256,address,bool,uint64,address,bool,uint64,uint64,address,uint64)'],
        [[status, true, CID, UP, 5, UP, true, 6, Z, false, 0, 0, Z, 0]],
      );
    await expect(decisionFromResult(row(2))).resolves.toMatchObject({ status: 'confirmed', approved: true, submittedAt: 5, decidedAt: 6 });
    await expect(decisionFromResult(row(9))).rejects.toThrow();
  });
});
