import { signedEventToCAR, type SignedEvent } from '@ceramic-sdk/events';
import { StreamID } from '@ceramic-sdk/identifiers';
import { getStreamID } from '@ceramic-sdk/model-instance-protocol';
import { CacaoBlock, type Cacao } from '@didtools/cacao';
import type { DID } from 'dids';
import { Wallet } from 'ethers';
import { CARFactory, CarBlock } from 'cartonne';
import * as dagCbor from '@ipld/dag-cbor';
import { base64, base64url } from 'multiformats/bases/base64';
import { CID } from 'multiformats/cid';
import { sha256 } from 'multiformats/hashes/sha2';
import { beforeAll, describe, expect, it } from 'vitest';
import { buildReleaseDocument, type ReleaseDocument } from '../lib/release-document';
import { buildEditDocument, buildFormatDocument } from '../lib/release-edit';
import { capability, controllerOf, feedEvent, sessionKey, signInit, unique } from '../test/ceramic-events';
import { addEntries, makeVerifier, MAX_EVENT_TEXT, readEvent, releasesOf, type CatalogueEntry, type CatalogueModels } from './reader';

const model = (name: string) => StreamID.fromPayload('model', { test: name }).toString();
const MODELS: CatalogueModels = { release: model('release'), edit: model('edit'), format: model('format') };
const ALLOWED = ['FLAC', 'MP3 320'];

const T0 = Date.parse('2026-03-01T00:00:00Z');
const HOUR = 3600_000;
const at = (ms: number) => new Date(ms);
// The reader reads a day after the documents were written.
const NOW = at(T0 + 24 * HOUR);

const uploader = new Wallet(`0x${'33'.repeat(32)}`);
const stranger = new Wallet(`0x${'44'.repeat(32)}`);

interface Session {
  wallet: Wallet;
  key: DID;
  cap: Cacao;
}

let mine: Session;
let theirs: Session;

async function session(wallet: Wallet, seed: number, o: { expiresAt?: number; resources?: string[] } = {}): Promise<Session> {
  const key = await sessionKey(seed);
  const cap = await capability(wallet, { audience: key.id, issuedAt: at(T0), expiresAt: at(o.expiresAt ?? T0 + 7 * 24 * HOUR), resources: o.resources });
  return { wallet, key, cap };
}

beforeAll(async () => {
  mine = await session(uploader, 1);
  theirs = await session(stranger, 2);
});

async function releaseData(s: Session, album: string, when = T0 + HOUR): Promise<ReleaseDocument> {
  return buildReleaseDocument({ artist: 'Artist', album, format: 'FLAC', license: 'CC0 1.0', tags: ['ambient'], cid: `bafy${album}`, manifest: `bafym${album}` }, s.wallet.address, at(when));
}

async function event(s: Session, kind: keyof CatalogueModels, data: object, over: Partial<Parameters<typeof signInit>[0]> = {}): Promise<SignedEvent> {
  return signInit({ key: s.key, cap: s.cap, model: MODELS[kind], controller: controllerOf(s.wallet.address), data: data as Record<string, unknown>, unique: unique(), ...over });
}

async function read(events: SignedEvent[] | { id: string; data: string }[]) {
  const verifier = makeVerifier();
  const known = new Map<string, CatalogueEntry>();
  const whys: string[] = [];
  for (const e of events) {
    const r = await readEvent('jws' in e ? feedEvent(e) : e, MODELS, verifier, NOW);
    if (r.ok) addEntries(known, [r.entry]);
    else whys.push(r.why);
  }
  return { releases: releasesOf(known.values(), ALLOWED), whys };
}

const streamOf = (e: SignedEvent) => getStreamID(signedEventToCAR(e).roots[0]!).toString();

describe('catalogue events from the feed', () => {
  it('lists a valid upload as a pending release under its stream id', async () => {
    const doc = await releaseData(mine, 'good');
    const e = await event(mine, 'release', doc);
    const { releases, whys } = await read([e]);
    expect(whys).toEqual([]);
    expect(releases).toEqual([
      {
        id: streamOf(e),
        artist: 'Artist',
        album: 'good',
        format: 'FLAC',
        license: 'CC0 1.0',
        tags: ['ambient'],
        cid: 'bafygood',
        contentHash: doc.contentHash,
        key: null,
        uploader: uploader.address,
        submittedAt: doc.submittedAt,
        status: 'pending',
      },
    ]);
  });

  it("applies the uploader's edit and added format, and ignores anyone else's", async () => {
    const up = await event(mine, 'release', await releaseData(mine, 'amended'));
    const release = streamOf(up);
    const edit = (s: Session, tags: string[], when: number) =>
      event(s, 'edit', buildEditDocument({ release, tags, tracklist: ['One'], cover: 'bafkcover' }, s.wallet.address, at(when)));
    const format = (s: Session, name: string, cid: string) => event(s, 'format', buildFormatDocument({ release, format: name, cid }, s.wallet.address, ALLOWED, at(T0 + 2 * HOUR)));
    const { releases, whys } = await read([
      up,
      // Peer text stays text: the views render it, never parse it.
      await edit(mine, ['<img src=x onerror=alert(1)>'], T0 + 2 * HOUR),
      // Later, but by someone else: a valid event of theirs, not an edit of this release.
      await edit(theirs, ['vandal'], T0 + 3 * HOUR),
      await format(mine, 'MP3 320', 'bafymp3'),
      await format(theirs, 'MP3 320', 'bafyvandal'),
      // Their edit made with the uploader's address in it: their capability is not the uploader's.
      await event(theirs, 'edit', buildEditDocument({ release, tags: ['spoof'], tracklist: [], cover: null }, uploader.address, at(T0 + 4 * HOUR))),
    ]);
    expect(releases).toHaveLength(1);
    expect(releases[0]).toMatchObject({ id: release, tags: ['<img src=x onerror=alert(1)>'], tracklist: ['One'], cover: 'bafkcover', formats: [{ format: 'MP3 320', cid: 'bafymp3' }] });
    expect(whys).toEqual(['editor is not the controller']);
  });

  it('ignores a release whose uploader field names another address than its controller', async () => {
    const doc = { ...(await releaseData(mine, 'claimed')), uploader: stranger.address };
    const { releases, whys } = await read([await event(mine, 'release', doc)]);
    expect(releases).toEqual([]);
    expect(whys).toEqual(['uploader is not the controller']);
  });
});

describe('forged and altered events', () => {
  // Each case makes one event that must be passed over.
  const cases: [string, () => Promise<SignedEvent | { id: string; data: string }>][] = [
    [
      'a signature that does not hold',
      async () => {
        const e = await event(mine, 'release', await releaseData(mine, 'badsig'));
        const sig = e.jws.signatures[0]!;
        const flipped = sig.signature.startsWith('A') ? `B${sig.signature.slice(1)}` : `A${sig.signature.slice(1)}`;
        return { ...e, jws: { ...e.jws, signatures: [{ ...sig, signature: flipped }] } };
      },
    ],
    [
      'a payload changed after signing, under its old CID',
      async () => {
        const e = await event(mine, 'release', await releaseData(mine, 'orig'));
        const forged = await event(mine, 'release', await releaseData(mine, 'changed'));
        const car = signedEventToCAR(e);
        const altered = new CARFactory().build();
        for (const b of car.blocks) altered.blocks.put(b.cid.equals(e.jws.link!) ? new CarBlock(b.cid, forged.linkedBlock) : b);
        altered.roots.push(car.roots[0]!);
        return { id: '', data: altered.toString('base64') };
      },
    ],
    [
      'a payload changed after signing, with the JWS pointing at it',
      async () => {
        const e = await event(mine, 'release', await releaseData(mine, 'orig2'));
        const forged = await event(mine, 'release', await releaseData(mine, 'changed2'));
        return { ...e, jws: { ...e.jws, payload: forged.jws.payload, link: forged.jws.link }, linkedBlock: forged.linkedBlock };
      },
    ],
    [
      'an event whose root block is not the CID it is filed under',
      async () => {
        // Another event's bytes under this event's id would start a stream in its name.
        const e = await event(mine, 'release', await releaseData(mine, 'rootorig'));
        const other = signedEventToCAR(await event(mine, 'release', await releaseData(mine, 'rootother')));
        const car = signedEventToCAR(e);
        const altered = new CARFactory().build();
        altered.blocks.put(new CarBlock(car.roots[0]!, other.blocks.get(other.roots[0]!)!.payload));
        for (const b of other.blocks) if (!b.cid.equals(other.roots[0]!)) altered.blocks.put(b);
        altered.roots.push(car.roots[0]!);
        return { id: '', data: altered.toString('base64') };
      },
    ],
    ['a capability of another address', async () => event(theirs, 'release', await releaseData(mine, 'other'), { controller: controllerOf(uploader.address) })],
    [
      "the uploader's capability, for another key",
      async () => event({ ...mine, key: theirs.key }, 'release', await releaseData(mine, 'otherkey')),
    ],
    [
      'a capability the wallet did not sign',
      async () => {
        const cap = await capability(uploader, { audience: theirs.key.id, issuedAt: at(T0), expiresAt: at(T0 + 7 * 24 * HOUR), signer: stranger });
        return event({ ...mine, key: theirs.key, cap }, 'release', await releaseData(mine, 'unsigned'));
      },
    ],
    [
      'a capability that expired before the document',
      async () => {
        const s = await session(uploader, 5, { expiresAt: T0 + HOUR });
        return event(s, 'release', await releaseData(s, 'late', T0 + 3 * HOUR));
      },
    ],
    [
      'a capability for other models only',
      async () => {
        const s = await session(uploader, 6, { resources: [`ceramic://*?model=${model('elsewhere')}`] });
        return event(s, 'release', await releaseData(s, 'scoped'));
      },
    ],
    ['no capability at all', async () => event(mine, 'release', await releaseData(mine, 'bare'), { cap: null, controller: mine.key.id })],
    ['an instance of another model', async () => event(mine, 'release', await releaseData(mine, 'elsewhere'), { model: model('elsewhere') })],
    ['a document dated ahead of the clock', async () => event(mine, 'release', await releaseData(mine, 'future', NOW.getTime() + HOUR))],
    ['an edit that is not whole', async () => event(mine, 'edit', { kind: 'edit', release: 'k2t6', editor: uploader.address })],
    ['data that is too large', async () => ({ id: '', data: `m${'A'.repeat(MAX_EVENT_TEXT)}` })],
    ['data that is not multibase', async () => ({ id: '', data: '!notbase' })],
    ['data that is not a CAR', async () => ({ id: '', data: `m${Buffer.from('not a car at all').toString('base64')}` })],
    [
      'a document nested deeper than any catalogue document',
      async () => {
        let deep: unknown = 'x';
        for (let i = 0; i < 50; i += 1) deep = [deep];
        return event(mine, 'release', { ...(await releaseData(mine, 'deep')), notes: deep });
      },
    ],
  ];

  it.each(cases)('ignores %s', async (_name, make) => {
    const good = await event(mine, 'release', await releaseData(mine, 'alongside'));
    const forged = await make();
    const { releases, whys } = await read([forged as SignedEvent, good]);
    expect(releases.map((r) => r.album)).toEqual(['alongside']);
    expect(whys).toHaveLength(1);
  });

  it('checks a dag-cbor block the capability points at against its CID', async () => {
    // The same capability CID with other bytes behind it: another address's grant.
    const e = await event(mine, 'release', await releaseData(mine, 'swapped'));
    const other = dagCbor.encode(theirs.cap);
    const { releases } = await read([{ ...e, cacaoBlock: other }]);
    expect(releases).toEqual([]);
  });
});

describe("documents against their model's schema", () => {
  // Signed as any writer's documents are, by a valid session: the schema is
  // the only reason to refuse them. Each is read beside a valid upload, and
  // an edit or added format beside the release it amends.
  const refused: [string, keyof CatalogueModels, (release: string) => Promise<object>][] = [
    ['a release with a property its model does not have', 'release', async () => ({ ...(await releaseData(mine, 'x1')), genre: 'ambient' })],
    ['a release with an artist of 501 characters', 'release', async () => ({ ...(await releaseData(mine, 'x2')), artist: 'a'.repeat(501) })],
    ['a release with an artist of 600 characters', 'release', async () => ({ ...(await releaseData(mine, 'x3')), artist: 'a'.repeat(600) })],
    ['a release with a format of 65 characters', 'release', async () => ({ ...(await releaseData(mine, 'x4')), format: 'F'.repeat(65) })],
    ['a release with a format of 100 characters', 'release', async () => ({ ...(await releaseData(mine, 'x5')), format: 'F'.repeat(100) })],
    ['a release with 33 tags', 'release', async () => ({ ...(await releaseData(mine, 'x6')), tags: Array.from({ length: 33 }, (_, i) => `t${i}`) })],
    ['a release with 40 tags', 'release', async () => ({ ...(await releaseData(mine, 'x7')), tags: Array.from({ length: 40 }, (_, i) => `t${i}`) })],
    ['a release whose tag is a number', 'release', async () => ({ ...(await releaseData(mine, 'x8')), tags: ['ambient', 7] })],
    ['a release without its license', 'release', async () => {
      const { license: _, ...doc } = await releaseData(mine, 'x9');
      return doc;
    }],
    ['an edit with a property its model does not have', 'edit', async (release) => ({ ...edit(release), note: 'hi' })],
    ['an edit whose cover is a number', 'edit', async (release) => ({ ...edit(release), cover: 5 })],
    ['an edit without its tracklist', 'edit', async (release) => {
      const { tracklist: _, ...doc } = edit(release);
      return doc;
    }],
    ['an added format with a property its model does not have', 'format', async (release) => ({ ...buildFormatDocument({ release, format: 'MP3 320', cid: 'bafymp3' }, uploader.address, ALLOWED, at(T0 + 2 * HOUR)), extra: 1 })],
  ];
  const edit = (release: string) => buildEditDocument({ release, tags: ['edited'], tracklist: ['One'], cover: null }, uploader.address, at(T0 + 2 * HOUR));

  it.each(refused)('refuses %s', async (_name, kind, make) => {
    const up = await event(mine, 'release', await releaseData(mine, 'alongside'));
    const { releases, whys } = await read([up, await event(mine, kind, await make(streamOf(up)))]);
    expect(whys).toHaveLength(1);
    expect(whys[0]).toMatch(/^against the model's schema: /);
    // Nothing of the refused document shows: no second release, no edit, no added format.
    expect(releases).toHaveLength(1);
    expect(releases[0]).toMatchObject({ album: 'alongside', tags: ['ambient'] });
    expect(releases[0]).not.toHaveProperty('tracklist');
    expect(releases[0]).not.toHaveProperty('formats');
  });

  it('takes documents at the bounds of their schema', async () => {
    const tags = Array.from({ length: 32 }, (_, i) => `${i}`.padStart(64, 't'));
    // The schema counts characters, not UTF-16 units: 500 outside the BMP are 1,000 units.
    const wide = '\u{1F3B5}'.repeat(500);
    const up = await event(mine, 'release', { ...(await releaseData(mine, 'bounds')), artist: 'a'.repeat(500), format: 'F'.repeat(64), tags });
    const upWide = await event(mine, 'release', { ...(await releaseData(mine, 'wide')), artist: wide, album: wide });
    const edited = await event(mine, 'edit', buildEditDocument({ release: streamOf(upWide), tags, tracklist: [], cover: null }, uploader.address, at(T0 + 2 * HOUR)));
    const { releases, whys } = await read([up, upWide, edited]);
    expect(whys).toEqual([]);
    expect(releases).toHaveLength(2);
    expect(releases[0]).toMatchObject({ album: 'bounds', artist: 'a'.repeat(500), format: 'F'.repeat(64), tags });
    expect(releases[1]).toMatchObject({ artist: wide, album: wide, tags });
  });
});

describe('hostile bytes', () => {
  it('passes over a payload block nested as deep as the size cap allows, without failing', async () => {
    // 40,000 nested one-element lists: within the CAR cap, far past any document.
    const bytes = new Uint8Array(40_001).fill(0x81);
    bytes[40_000] = 0x00;
    const cid = CID.create(1, dagCbor.code, await sha256.digest(bytes));
    const block = await CacaoBlock.fromCacao(mine.cap);
    const jws = await mine.key.createJWS(base64url.baseEncode(cid.bytes), { protected: { cap: `ipfs://${block.cid.toString()}` } });
    const e = { jws: { ...jws, link: cid }, linkedBlock: bytes, cacaoBlock: block.bytes } as unknown as SignedEvent;
    const r = await readEvent(feedEvent(e), MODELS, makeVerifier(), NOW);
    expect(r.ok).toBe(false);
  });

  it('never takes a valid event with bytes flipped for anything but itself', async () => {
    const original = feedEvent(await event(mine, 'release', await releaseData(mine, 'flips')));
    const bytes = base64.decode(original.data);
    const verifier = makeVerifier();
    const good = await readEvent(original, MODELS, verifier, NOW);
    expect(good.ok).toBe(true);
    // A fixed seed: the same flips on every run.
    let seed = 0x2545f491;
    const next = () => {
      seed ^= seed << 13;
      seed ^= seed >>> 17;
      seed ^= seed << 5;
      return (seed >>> 0) / 2 ** 32;
    };
    for (let i = 0; i < 300; i += 1) {
      const changed = bytes.slice();
      const at = Math.floor(next() * changed.length);
      changed[at] = (changed[at]! ^ (1 + Math.floor(next() * 255))) & 0xff;
      const r = await readEvent({ id: '', data: base64.encode(changed) }, MODELS, verifier, NOW);
      if (r.ok) expect(r.entry, `flip at ${at}`).toEqual((good as { entry: unknown }).entry);
    }
  });
});

describe('one capability over many documents', () => {
  it("checks the capability's signature once but its time limits at each document's own time", async () => {
    // The capability ends an hour in; documents before and after it, in both orders, under the one CID.
    const s = await session(uploader, 9, { expiresAt: T0 + HOUR });
    const docs = [
      ['early', T0 + HOUR / 2],
      ['late', T0 + 3 * HOUR],
      ['againearly', T0 + HOUR / 4],
      ['againlate', T0 + 2 * HOUR],
    ] as const;
    const verifier = makeVerifier();
    const verdicts: [string, boolean][] = [];
    for (const [album, when] of docs) {
      const r = await readEvent(feedEvent(await event(s, 'release', await releaseData(s, album, when))), MODELS, verifier, NOW);
      verdicts.push([album, r.ok]);
    }
    expect(verdicts).toEqual([
      ['early', true],
      ['late', false],
      ['againearly', true],
      ['againlate', false],
    ]);
    expect(verifier.capabilities.size).toBe(1);
  });

  it('refuses every document under a capability the wallet did not sign, not only the first', async () => {
    const cap = await capability(uploader, { audience: theirs.key.id, issuedAt: at(T0), expiresAt: at(T0 + 7 * 24 * HOUR), signer: stranger });
    const forged = { ...mine, key: theirs.key, cap };
    const { releases, whys } = await read([await event(forged, 'release', await releaseData(mine, 'f1')), await event(forged, 'release', await releaseData(mine, 'f2'))]);
    expect(releases).toEqual([]);
    expect(whys).toEqual(['Signature does not belong to issuer', 'Signature does not belong to issuer']);
  });
});
