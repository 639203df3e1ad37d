import { Wallet } from 'ethers';
import { afterEach, describe, expect, it } from 'vitest';
import { CeramicCatalogueClient, FixtureCatalogueClient, releaseFromDocument, type Release } from './catalogue';
import { FeedLoader } from './ceramic/feed';
import { ALLOWED_FORMATS, CATALOGUE_MODELS } from './config';
import { writer } from './test/ceramic-events';
import { feedServer, type FeedServer } from './test/feed-server';
import { buildReleaseDocument, releaseSigningText, type SignedReleaseDocument } from './lib/release-document';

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
function client(endpoint: string) {
  const loader = new FeedLoader((url, init) => fetch(url, init), CATALOGUE_MODELS, ALLOWED_FORMATS);
  return new CeramicCatalogueClient(endpoint, fetch, { load: (e) => loader.load(e), watch: () => () => {} });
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

describe('publishing', () => {
  function recording(answer: () => Response | Promise<Response>) {
    const sent: { url: string; init?: RequestInit }[] = [];
    const fetcher = async (url: string, init?: RequestInit) => {
      sent.push({ url, init });
      return answer();
    };
    return { sent, client: new CeramicCatalogueClient('http://127.0.0.1:15101', fetcher) };
  }

  it('writes the signed document to the node and answers its event id', async () => {
    const doc = await upload('new');
    const { sent, client } = recording(() => Response.json({ id: 'bagcqceraxyz' }));
    expect(await client.publish(doc)).toEqual({ id: 'bagcqceraxyz' });
    expect(sent).toHaveLength(1);
    expect(sent[0].url).toBe('http://127.0.0.1:15101/ceramic/events');
    expect(sent[0].init?.method).toBe('POST');
    expect(JSON.parse(sent[0].init?.body as string)).toEqual({ data: doc });
  });

  it.each([
    ['a node that is down', () => Promise.reject(new TypeError('Failed to fetch')), 'The catalogue cannot be reached: Failed to fetch'],
    ['a refusal', () => new Response('invalid event: data.signature must be a non-empty string', { status: 400 }), 'The Ceramic node refused the release: HTTP 400 (invalid event: data.signature must be a non-empty string)'],
    ['a refusal without words', () => new Response('', { status: 413 }), 'The Ceramic node refused the release: HTTP 413'],
    ['an answer without an id', () => Response.json({}), 'The Ceramic node refused the release: HTTP 200 (no event id in the answer)'],
    ['an unreadable answer', () => new Response('<html>'), 'The Ceramic node refused the release: HTTP 200 (no event id in the answer)'],
  ] as [string, () => Response | Promise<Response>, string][])('says plainly on %s', async (_n, answer, message) => {
    await expect(recording(answer).client.publish(await upload('x'))).rejects.toThrow(message);
  });
});
