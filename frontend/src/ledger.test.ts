// The ledger's events folded into each release's standing, what a release
// shows as, and which blocks a later read asks for again; the reads
// themselves run against the real contracts in the chain and page tests.
import { AbiCoder, Interface, keccak256, toUtf8Bytes } from 'ethers';
import { describe, expect, it } from 'vitest';
import { ChainLedgerReader, ChainUnreachable, decisionFromResult, FINAL_DEPTH, foldLedgerEvents, LEDGER_READ_ABI, ledgerEventsOf, releaseStatus, type LedgerEvent, type LedgerOutcome } from './ledger';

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

describe('the ledger read again', () => {
  const abi = new Interface(LEDGER_READ_ABI);
  const LEDGER = `0x${'12'.repeat(20)}`;
  const hash = (n: number) => `0x${n.toString(16).padStart(64, '0')}`;

  /** A chain endpoint over a list of ledger events; it records the ranges asked for. */
  function chain(head: number) {
    const state = {
      head,
      logs: [] as { block: number; topics: string[]; data: string }[],
      asked: [] as [number, number][],
      down: false,
    };
    const decide = (n: number, block: number, approve = true) => {
      const { topics, data } = abi.encodeEventLog('Decided', [hash(n), UP, approve, CID, UP]);
      state.logs.push({ block, topics, data });
    };
    const http = async (_url: string, init?: RequestInit) => {
      if (state.down) throw new TypeError('fetch failed');
      const { method, params } = JSON.parse(String(init?.body));
      let result: unknown = null;
      if (method === 'eth_blockNumber') result = `0x${state.head.toString(16)}`;
      if (method === 'eth_getLogs') {
        const from = parseInt(params[0].fromBlock, 16);
        const to = parseInt(params[0].toBlock, 16);
        state.asked.push([from, to]);
        result = state.logs
          .filter((l) => l.block >= from && l.block <= to && params[0].address === LEDGER)
          .map((l, i) => ({ topics: l.topics, data: l.data, blockNumber: `0x${l.block.toString(16)}`, logIndex: `0x${i.toString(16)}` }));
      }
      return new Response(JSON.stringify({ jsonrpc: '2.0', id: 1, result }));
    };
    return { state, decide, reader: new ChainLedgerReader(LEDGER, ['http://chain.test'], http) };
  }
  const decidedHashes = async (r: ChainLedgerReader) =>
    [...(await r.outcomes()).entries()].filter(([, o]) => o.status === 'decided').map(([h, o]) => [parseInt(h, 16), o.approved]);

  it('asks only for the blocks above those taken as final', async () => {
    const { state, decide, reader } = chain(100);
    decide(1, 10);
    decide(2, 90);
    expect(await decidedHashes(reader)).toEqual([[1, true], [2, true]]);
    state.head = 150;
    decide(3, 140);
    expect(await decidedHashes(reader)).toEqual([[1, true], [2, true], [3, true]]);
    expect(state.asked).toEqual([[0, 100], [100 - FINAL_DEPTH + 1, 150]]);
  });

  it('drops a decision whose block left the chain near its head', async () => {
    const { state, decide, reader } = chain(100);
    decide(1, 99);
    expect(await decidedHashes(reader)).toEqual([[1, true]]);
    // The block is replaced: the decision in it is now a rejection of another release.
    state.logs = [];
    decide(2, 99, false);
    state.head = 101;
    expect([...(await reader.outcomes()).keys()].map((h) => parseInt(h, 16))).toEqual([2]);
  });

  it('keeps what it has when the endpoint asked is behind, or down for a read', async () => {
    const { state, decide, reader } = chain(200);
    decide(1, 20);
    decide(2, 190);
    await reader.outcomes();
    state.down = true;
    await expect(reader.outcomes()).rejects.toThrow(ChainUnreachable);
    state.down = false;
    state.head = 50;
    // Only the final blocks are known to an endpoint this far behind.
    expect(await decidedHashes(reader)).toEqual([[1, true]]);
    state.head = 200;
    expect(await decidedHashes(reader)).toEqual([[1, true], [2, true]]);
    expect(state.asked).toEqual([[0, 200], [200 - FINAL_DEPTH + 1, 200]]);
  });

  it('runs reads asked for at once one after another', async () => {
    const { state, decide, reader } = chain(300);
    decide(1, 5);
    const [a, b] = await Promise.all([decidedHashes(reader), decidedHashes(reader)]);
    expect(a).toEqual([[1, true]]);
    expect(b).toEqual([[1, true]]);
    expect(state.asked).toEqual([[0, 300], [300 - FINAL_DEPTH + 1, 300]]);
  });

  it('refuses a head that is not a block number', async () => {
    const reader = new ChainLedgerReader(LEDGER, ['http://chain.test'], async () => new Response(JSON.stringify({ jsonrpc: '2.0', id: 1, result: 'latest' })));
    await expect(reader.outcomes()).rejects.toThrow('no block number');
  });
});
