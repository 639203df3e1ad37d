import { describe, expect, it } from 'vitest';
import { fakeNative, type Answer } from '../test/fake-native';
import {
  contentHashOf,
  hostCountOf,
  nodeSummary,
  overrideKbits,
  peeredWith,
  publishedHashes,
  reconcileOffers,
  uplinkText,
  type HostCount,
  type PublishedList,
} from './preview-hosting';

const H1 = `0x${'ab'.repeat(32)}`;
const H2 = `0x${'cd'.repeat(32)}`;
const reachable = { live: true, owned: true, reachableTcp: ['/ip4/198.51.100.7/tcp/14001'] };

function harness(answers: Record<string, Answer>, node: unknown, catalogue: PublishedList | null) {
  const n = fakeNative(answers);
  const seen: { hosting: boolean[]; host: (HostCount | null)[]; log: string[] } = { hosting: [], host: [], log: [] };
  const run = () =>
    reconcileOffers({
      invoke: n.invoke,
      nodeStatus: () => node as never,
      catalogue: () => catalogue,
      onHosting: (v) => seen.hosting.push(v),
      onHost: (v) => seen.host.push(v),
      log: (l) => seen.log.push(l),
    });
  return { n, seen, run };
}

const working: Record<string, Answer> = {
  preview_offers_reconcile: { ok: { offers: 1, added: 1, withdrawn: 0, errors: [] } },
  preview_hosting_status: { ok: { hosting: true, offers: [H1] } },
  preview_host_status: { ok: { active: 0, cap: 3 } },
};

describe('offers reconcile run', () => {
  it.each([
    ['a reachable node and a complete catalogue', reachable, { published: [H1, H2], complete: true }, { published: [H1, H2], reachability: 'reachable' }],
    ['a node with only private addresses', { live: true, owned: true, reachableTcp: [], reachability: 'private' }, { published: [H1], complete: true }, { published: [], reachability: 'not-reachable' }],
    ['an incomplete catalogue', reachable, { published: [H1], complete: false }, { published: [], reachability: 'unknown' }],
    ['a catalogue never read', reachable, null, { published: [], reachability: 'unknown' }],
    ['a node started outside the app', { ...reachable, owned: false }, { published: [H1], complete: true }, { published: [], reachability: 'unknown' }],
    ['a node that is down', null, { published: [H1], complete: true }, { published: [], reachability: 'unknown' }],
  ])('with %s sends %j, then re-reads both statuses', async (_name, node, catalogue, args) => {
    const h = harness(working, node, catalogue);
    await h.run();
    expect(h.n.calls).toEqual([
      { cmd: 'preview_offers_reconcile', args },
      { cmd: 'preview_hosting_status', args: {} },
      { cmd: 'preview_host_status', args: {} },
    ]);
    expect(h.seen.hosting).toEqual([true]);
    expect(h.seen.host).toEqual([{ active: 0, cap: 3 }]);
  });

  it('still re-reads the statuses when the reconcile fails, and logs its errors', async () => {
    const h = harness({ ...working, preview_offers_reconcile: { err: 'IPFS API unreachable' } }, reachable, { published: [], complete: true });
    await h.run();
    expect(h.n.names()).toEqual(['preview_offers_reconcile', 'preview_hosting_status', 'preview_host_status']);
    expect(h.seen.log).toEqual(['preview_offers_reconcile: IPFS API unreachable']);

    const partial = harness({ ...working, preview_offers_reconcile: { ok: { errors: ['p2p/listen: refused'] } } }, reachable, null);
    await partial.run();
    expect(partial.seen.log).toEqual(['preview_offers_reconcile: p2p/listen: refused']);
  });

  it.each([
    ['a host not started (null)', { ok: null }],
    ['a failing host status', { err: 'boom' }],
    ['an answer of the wrong shape', { ok: { active: 'x', cap: 3 } }],
  ] as [string, Answer][])('clears the count on %s', async (_name, answer) => {
    const h = harness({ ...working, preview_host_status: answer }, reachable, null);
    await h.run();
    expect(h.seen.host).toEqual([null]);
  });

  it('keeps the hosting switch as it was when its status cannot be read', async () => {
    const h = harness({ ...working, preview_hosting_status: { err: 'state file unreadable' } }, reachable, null);
    await h.run();
    expect(h.seen.hosting).toEqual([]);
    expect(h.seen.log).toEqual(['preview_hosting_status: state file unreadable']);
  });
});

describe('host count', () => {
  it.each([
    [{ active: 2, cap: 5 }, { active: 2, cap: 5 }],
    [{ active: 0, cap: 0 }, { active: 0, cap: 0 }],
    [{ active: -1, cap: 5 }, null],
    [{ active: 1 }, null],
    [{ active: '1', cap: 5 }, null],
    [{ active: Number.NaN, cap: 5 }, null],
    [null, null],
    ['previews 1/2', null],
  ])('%j reads as %j', (v, want) => {
    expect(hostCountOf(v)).toEqual(want);
  });
});

describe('uplink readout', () => {
  it.each([
    ['nothing known', { measuredKbits: null, measuredAt: null, overrideKbits: null, cap: null, testing: false }, 'Uplink not measured yet, the stream cap is set once hosting starts.'],
    ['a measurement running', { measuredKbits: null, measuredAt: null, overrideKbits: null, cap: null, testing: true }, 'Uplink not measured yet, the stream cap is set once hosting starts (measuring…).'],
    ['a measurement and a cap', { measuredKbits: 2400, measuredAt: 1, overrideKbits: null, cap: 6, testing: false }, 'Uplink 2400 kbit/s (measured), up to 6 preview streams.'],
    ['an override over a measurement', { measuredKbits: 2400, measuredAt: 1, overrideKbits: 800, cap: 1, testing: false }, 'Uplink 800 kbit/s (set by hand; measured 2400 kbit/s), up to 1 preview stream.'],
    ['an override alone', { measuredKbits: null, measuredAt: null, overrideKbits: 800, cap: null, testing: false }, 'Uplink 800 kbit/s (set by hand), the stream cap is set once hosting starts.'],
    ['a null answer', null, 'Uplink not known yet.'],
  ])('%s', (_name, u, text) => {
    expect(uplinkText(u)).toBe(text);
    expect(uplinkText(u)).not.toMatch(/null|undefined|NaN/);
  });

  it.each([
    ['', null],
    ['  ', null],
    ['800', 800],
    [' 100000000 ', 100000000],
    ['-5', undefined],
    ['1.5', undefined],
    ['1e3', undefined],
    ['abc', undefined],
  ])('override field %j is %j', (text, kbits) => {
    expect(overrideKbits(text)).toBe(kbits);
  });
});

describe('content hashes', () => {
  it.each([
    [H1, H1],
    [`0x${'AB'.repeat(32)}`, H1],
    ['ab'.repeat(32), H1],
    [` ${H1} `, H1],
    [`0x${'ab'.repeat(31)}`, null],
    [`0x${'zz'.repeat(32)}`, null],
    // All zero names no album: the native side refuses it.
    [`0x${'0'.repeat(64)}`, null],
    ['0'.repeat(64), null],
    [`0x${'0'.repeat(63)}1`, `0x${'0'.repeat(63)}1`],
    [42, null],
    [null, null],
  ])('%j is %j', (v, want) => {
    expect(contentHashOf(v)).toBe(want);
  });

  it('publishes each hash once and skips releases without one', () => {
    expect(publishedHashes([{ contentHash: H1 }, { contentHash: null }, { contentHash: H2 }, { contentHash: H1 }, {}])).toEqual([H1, H2]);
  });
});

describe('the IPFS node in the preferences', () => {
  it.each([
    [{ live: true, owned: true, peers: 1, reachability: 'public' }, 'Running, 1 peer, reachability public.'],
    [{ live: true, owned: true, peers: 0 }, 'Running, 0 peers, reachability unknown.'],
    [{ live: true, owned: false, peers: 12, reachability: 'private' }, 'Running (started outside this app), 12 peers, reachability private.'],
    [{ live: false, message: 'repo locked' }, 'Not running. repo locked'],
    ['live', "The IPFS node's state is unknown."],
  ])('%j', (status, line) => {
    expect(nodeSummary(status)).toBe(line);
  });

  const ME = '12D3KooWReview';
  it.each([
    [{ Peers: [{ ID: 'other', Addrs: [] }, { ID: ME, Addrs: ['/dns4/x/tcp/4001/p2p/' + ME] }] }, true],
    [{ Peers: [{ ID: 'other' }] }, false],
    [{ Peers: null }, false],
    [{ Peers: [] }, false],
    [{ Peers: [null, 'x', { ID: 7 }] }, false],
    [{ Peers: 'all' }, null],
    [{ Message: 'no such command' }, null],
    [null, null],
  ])('peering list %j holds the reviewing peer: %j', (answer, on) => {
    expect(peeredWith(answer, ME)).toBe(on);
  });
});
