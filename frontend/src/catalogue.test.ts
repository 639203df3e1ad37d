import { Wallet } from 'ethers';
import { SignedEvent, eventFromString, getSignedEventPayload, signedEventToCAR } from '@ceramic-sdk/events';
import { DocumentInitEventPayload, getStreamID } from '@ceramic-sdk/model-instance-protocol';
import { DID } from 'dids';
import { Ed25519Provider } from 'key-did-provider-ed25519';
import { getResolver } from 'key-did-resolver';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { CatalogueNotSignedIn, CeramicCatalogueClient, FixtureCatalogueClient, releaseFromDocument, type Release } from './catalogue';
import { FeedLoader } from './ceramic/feed';
import { ChainLedgerReader, cidHashOf, foldLedgerEvents, NO_LEDGER, type LedgerEvent, type LedgerReader } from './ledger';
import { sessionDid } from './ceramic/session';
import { ALLOWED_FORMATS, CATALOGUE_MODELS } from './config';
import { streamOf, writer } from './test/ceramic-events';
import type { FormatsReader } from './roles';
import { feedServer, type FeedServer } from './test/feed-server';
import { buildReleaseDocument, releaseSigningText, type ReleaseDocument, type SignedReleaseDocument } from './lib/release-document';

describe('catalogue documents', () => {
  it('keeps peer text as text, bounded, and drops what is not a release', () => {
    const long = 'x'.repeat(10_000);
    const r = releaseFromDocument('id1', { artist: '<img src=x onerror=alert(1)>', album: long, cid: 'bafy', tags: ['<b>t</b>', 3], key: 'zz' })!;
    expect(r.artist).toBe('<img src=x onerror=alert(1)>');
    expect(r.album.length).toBe(500);
    expect(r.tags).toEqual(['<b>t</b>']);
    expect(r.key).toBeNull();
    expect(r.status).toBe('published');
    for (const bad of [null, 'text', { album: 'a' }, { cid: 'bafy' }, [1]]) expect(releaseFromDocument('x', bad)).toBeNull();
  });
  it('takes the content hash that previews are offered under in its normalized form, or none', () => {
    const doc = (contentHash: unknown) => releaseFromDocument('id', { album: 'a', cid: 'bafy', contentHash })!.contentHash;
    expect(doc(`0x${'AB'.repeat(32)}`)).toBe(`0x${'ab'.repeat(32)}`);
    expect(doc('<b>0x12</b>')).toBeNull();
    expect(doc(undefined)).toBeNull();
  });
});

const ceramicUploader = new Wallet(`0x${'66'.repeat(32)}`);
const servers: FeedServer[] = [];
afterEach(async () => {
  await Promise.all(servers.splice(0).map((s) => s.close()));
});

/** The client as the page makes it, its reads done in-thread by the worker's own loader. */
function client(endpoint: string, ledger: LedgerReader = NO_LEDGER, formats: FormatsReader | null = null) {
  const loader = new FeedLoader((url, init) => fetch(url, init), CATALOGUE_MODELS, ALLOWED_FORMATS);
  return new CeramicCatalogueClient(endpoint, fetch, [], sessionDid, { load: (e, f) => loader.load(e, undefined, f), watch: () => () => {} }, ledger, formats);
}

/** A ledger that holds the given events. */
function ledgerOf(events: LedgerEvent[]): LedgerReader {
  return { ...NO_LEDGER, outcomes: async () => foldLedgerEvents(events) };
}

describe('Ceramic catalogue', () => {
  it('says empty when the node answers but has no feed', async () => {
    const s = await feedServer();
    servers.push(s);
    s.failWith = 404;
    expect(await client(s.url).listReleases()).toEqual({ releases: [], complete: true });
  });
  it("lists the signed uploads as pending, and as the uploader's own", async () => {
    const w = await writer(ceramicUploader, 9, CATALOGUE_MODELS, new Date(Date.now() - 3600_000));
    const s = await feedServer([await w.upload('first'), await w.upload('second')]);
    servers.push(s);
    const c = client(s.url);
    // Uploads wait for moderation: none is published by its uploader's word.
    expect(await c.listReleases()).toEqual({ releases: [], complete: true });
    expect((await c.pendingReleases()).map((r) => r.album)).toEqual(['first', 'second']);
    expect((await c.myUploads(ceramicUploader.address.toLowerCase())).map((r) => [r.album, r.status])).toEqual([['first', 'pending'], ['second', 'pending']]);
    expect(await c.myUploads(new Wallet(`0x${'77'.repeat(32)}`).address)).toEqual([]);
    // An empty address is nobody.
    expect(await c.myUploads(' ')).toEqual([]);
    expect(await new FixtureCatalogueClient([releaseFromDocument('u', { album: 'a', cid: 'c' })!]).myUploads(' ')).toEqual([]);
  });
  it('lists an upload as published while an approval of it stands on the ledger', async () => {
    const other = new Wallet(`0x${'88'.repeat(32)}`);
    const w = await writer(ceramicUploader, 9, CATALOGUE_MODELS, new Date(Date.now() - 3600_000));
    const copycat = await writer(other, 9, CATALOGUE_MODELS, new Date(Date.now() - 3600_000));
    const s = await feedServer([await w.upload('approved'), await w.upload('rejected'), await w.upload('waiting')]);
    servers.push(s);
    const pending = await client(s.url).pendingReleases();
    const byAlbum = new Map(pending.map((r) => [r.album, r]));
    const decided = async (album: string, approve: boolean): Promise<LedgerEvent> => {
      const r = byAlbum.get(album)!;
      return { name: 'Decided', contentHash: r.contentHash!, approve, uploader: r.uploader, cidHash: await cidHashOf(r.cid) };
    };
    const ledger = ledgerOf([await decided('approved', true), await decided('rejected', false)]);
    const c = client(s.url, ledger);
    expect((await c.listReleases()).releases.map((r) => [r.album, r.status])).toEqual([['approved', 'published']]);
    expect((await c.pendingReleases()).map((r) => r.album)).toEqual(['waiting']);
    expect((await c.myUploads(ceramicUploader.address)).map((r) => [r.album, r.status])).toEqual([
      ['approved', 'published'],
      ['rejected', 'rejected'],
      ['waiting', 'pending'],
    ]);

    // The same content under another uploader's name does not ride on the approval.
    const s2 = await feedServer([await copycat.upload('approved')]);
    servers.push(s2);
    const [copy] = await client(s2.url, ledger).myUploads(other.address);
    expect([copy!.contentHash, copy!.cid, copy!.status]).toEqual([byAlbum.get('approved')!.contentHash, byAlbum.get('approved')!.cid, 'pending']);
    expect((await client(s2.url, ledger).listReleases()).releases).toEqual([]);

    // The staff queue sees every checked release with the outcome standing for that very upload.
    const checked = (await c.checkedReleases()).map((r) => [r.album, r.outcome?.status ?? null, r.outcome?.approved ?? null, r.decidedElsewhere]);
    expect(checked).toEqual([
      ['approved', 'decided', true, false],
      ['rejected', 'decided', false, false],
      ['waiting', null, null, false],
    ]);
    const [copyChecked] = await client(s2.url, ledger).checkedReleases();
    expect([copyChecked!.outcome, copyChecked!.decidedElsewhere]).toEqual([null, true]);
  });
  it("takes an added format under a name the chain allows or once allowed, the compiled-in list otherwise", async () => {
    const w = await writer(ceramicUploader, 9, CATALOGUE_MODELS, new Date(Date.now() - 3600_000));
    const upload = await w.upload('formats');
    const release = streamOf(upload);
    const s = await feedServer([upload, await w.format(release, 'OGG', 'bafyogg'), await w.format(release, 'WAV', 'bafywav'), await w.format(release, 'AIFF', 'bafyaiff')]);
    servers.push(s);
    const added = async (formats: FormatsReader | null) =>
      (await client(s.url, NO_LEDGER, formats).myUploads(ceramicUploader.address))[0]!.formats?.map((f) => f.format).sort();
    expect(await added(null)).toEqual(['WAV']);
    expect(await added({ list: async () => ({ allowed: ['FLAC', 'OGG'], retired: ['AIFF'], fromChain: true }) })).toEqual(['AIFF', 'OGG']);
    // No answer from the chain: the compiled-in list, and the ledger read says why.
    expect(await added({ list: async () => Promise.reject(new Error('down')) })).toEqual(['WAV']);
  });
  it('says plainly when the chain cannot be reached, and lists nothing as published', async () => {
    const w = await writer(ceramicUploader, 9, CATALOGUE_MODELS, new Date(Date.now() - 3600_000));
    const s = await feedServer([await w.upload('one')]);
    servers.push(s);
    const c = client(s.url, new ChainLedgerReader(`0x${'12'.repeat(20)}`, ['http://127.0.0.1:9'], fetch));
    await expect(c.listReleases()).rejects.toThrow(/^The chain cannot be reached: fetch failed/);
    await expect(c.myUploads(ceramicUploader.address)).rejects.toThrow(/^The chain cannot be reached/);
  });
  it('says plainly when the node is down', async () => {
    await expect(client('http://127.0.0.1:9').listReleases()).rejects.toThrow(/^The catalogue cannot be reached: fetch failed/);
  });
  it('says plainly when the feed fails', async () => {
    const s = await feedServer();
    servers.push(s);
    s.failWith = 500;
    await expect(client(s.url).pendingReleases()).rejects.toThrow('The catalogue cannot be reached: the Ceramic node answered 500');
  });
  it('gives fixtures through the same interface', async () => {
    const rel = (id: string, status: Release['status']): Release => ({ id, artist: 'a', album: 'b', format: '', license: '', tags: [], cid: 'c', contentHash: null, key: null, uploader: '0x1', status });
    const c = new FixtureCatalogueClient([rel('1', 'published'), rel('2', 'pending')]);
    expect((await c.listReleases()).releases.map((r) => r.id)).toEqual(['1']);
    expect((await c.pendingReleases()).map((r) => r.id)).toEqual(['2']);
  });
});

const uploader = new Wallet(`0x${'33'.repeat(32)}`);

async function upload(album: string): Promise<SignedReleaseDocument> {
  const doc = await buildReleaseDocument({ artist: 'A', album, format: 'FLAC', license: 'CC0 1.0', tags: [], cid: `bafy${album}`, manifest: `bafym${album}` }, uploader.address, new Date(0));
  return { ...doc, signature: await uploader.signMessage(releaseSigningText(doc)) };
}

function unsigned(doc: SignedReleaseDocument): ReleaseDocument {
  const { signature: _, ...rest } = doc;
  return rest;
}

describe('publishing', () => {
  // A did:key stands in for the session's DID: the write path is the same.
  let signer: DID;
  beforeAll(async () => {
    signer = new DID({ provider: new Ed25519Provider(new Uint8Array(32).fill(7)), resolver: getResolver() });
    await signer.authenticate();
  });

  function recording(answers: Record<string, () => Response | Promise<Response>>, signerFor = (_a: string): DID | null => signer) {
    const sent: { url: string; init?: RequestInit }[] = [];
    const signedFor: string[] = [];
    const fetcher = async (url: string, init?: RequestInit) => {
      sent.push({ url, init });
      const answer = answers[new URL(url).origin];
      if (!answer) throw new TypeError('Failed to fetch');
      return answer();
    };
    const client = new CeramicCatalogueClient('http://127.0.0.1:15101', fetcher, ['https://ceramic.example'], (a) => {
      signedFor.push(a);
      return signerFor(a);
    });
    return { sent, client, signedFor };
  }

  it("writes the document as a signed event under its author's session and answers the new document's stream id", async () => {
    const doc = await upload('new');
    const { sent, client, signedFor } = recording({ 'http://127.0.0.1:15101': () => new Response(null, { status: 204 }) });
    const { id } = await client.publish(unsigned(doc));
    expect(signedFor).toEqual([doc.uploader]);
    expect(sent.map((s) => [s.url, s.init?.method])).toEqual([['http://127.0.0.1:15101/ceramic/events', 'POST']]);
    const event = eventFromString(SignedEvent, (JSON.parse(sent[0]!.init?.body as string) as { data: string }).data) as SignedEvent;
    const payload = await getSignedEventPayload(DocumentInitEventPayload, event);
    expect(payload.data).toEqual(unsigned(doc));
    expect(payload.header.model.toString()).toBe(CATALOGUE_MODELS.release);
    expect(id).toBe(getStreamID(signedEventToCAR(event).roots[0]!).toString());
  });

  it('hands the write to the next endpoint only when a node cannot be reached', async () => {
    const down = recording({ 'https://ceramic.example': () => new Response(null, { status: 204 }) });
    await down.client.publish(unsigned(await upload('x')));
    expect(down.sent.map((s) => s.url)).toEqual(['http://127.0.0.1:15101/ceramic/events', 'https://ceramic.example/ceramic/events']);
    const refused = recording({ 'http://127.0.0.1:15101': () => new Response('no', { status: 400 }), 'https://ceramic.example': () => new Response(null, { status: 204 }) });
    await expect(refused.client.publish(unsigned(await upload('x')))).rejects.toThrow('HTTP 400 (no)');
    expect(refused.sent).toHaveLength(1);
  });

  it('posts nothing without a session for the author', async () => {
    const { sent, client } = recording({ 'http://127.0.0.1:15101': () => new Response(null, { status: 204 }) }, () => null);
    await expect(client.publish(unsigned(await upload('x')))).rejects.toBeInstanceOf(CatalogueNotSignedIn);
    expect(sent).toEqual([]);
  });

  it.each([
    ['every node down', {}, 'The catalogue cannot be reached: Failed to fetch'],
    ['a refusal with the API error body', { 'http://127.0.0.1:15101': () => Response.json({ message: 'Invalid event data' }, { status: 400 }) }, 'The Ceramic node refused the release: HTTP 400 (Invalid event data)'],
    ['a refusal in plain text', { 'http://127.0.0.1:15101': () => new Response('invalid car', { status: 400 }) }, 'The Ceramic node refused the release: HTTP 400 (invalid car)'],
    ['a refusal without words', { 'http://127.0.0.1:15101': () => new Response('', { status: 413 }) }, 'The Ceramic node refused the release: HTTP 413'],
  ] as [string, Record<string, () => Response>, string][])('says plainly on %s', async (_n, answers, message) => {
    await expect(recording(answers).client.publish(unsigned(await upload('x')))).rejects.toThrow(message);
  });

  it('refuses a document larger than any reader takes before signing it', async () => {
    const { sent, client } = recording({ 'http://127.0.0.1:15101': () => new Response(null, { status: 204 }) });
    await expect(client.publish({ ...unsigned(await upload('x')), license: 'x'.repeat(20_000) })).rejects.toThrow('too large');
    expect(sent).toEqual([]);
  });
});

