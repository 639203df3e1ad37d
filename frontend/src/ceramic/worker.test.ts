import { Wallet } from 'ethers';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { CATALOGUE_MODELS } from '../config';
import { streamOf, writer } from '../test/ceramic-events';
import { feedServer, type FeedServer } from '../test/feed-server';
import { FeedLoader, type Fetch } from './feed';
import type { ToPage, ToWorker } from './messages';
import { serve } from './worker';
import { WorkerCatalogueSource } from './worker-client';

const ALLOWED = ['FLAC', 'MP3 320'];
const START = new Date(Date.now() - 3600_000);
const uploader = new Wallet(`0x${'55'.repeat(32)}`);
const fetcher: Fetch = (url, init) => fetch(url, init);

let w: Awaited<ReturnType<typeof writer>>;
let servers: FeedServer[] = [];
beforeAll(async () => {
  w = await writer(uploader, 7, CATALOGUE_MODELS, START);
});
afterEach(async () => {
  await Promise.all(servers.map((s) => s.close()));
  servers = [];
});

async function node(events: { id: string; data: string }[] = []) {
  const s = await feedServer(events);
  servers.push(s);
  return s;
}

const feedRequests = (s: FeedServer) => s.requests.filter((r) => r.startsWith('/ceramic/feed/events'));

describe('paging through the feed', () => {
  it('follows the resume tokens to the end, and a later load reads only what is new', async () => {
    const ups = await Promise.all(['a', 'b', 'c', 'd', 'e'].map((a) => w.upload(a)));
    const s = await node(ups);
    const loader = new FeedLoader(fetcher, CATALOGUE_MODELS, ALLOWED, undefined, { pageLimit: 2, maxDocuments: 1000 });
    const first = await loader.load(s.url);
    expect(first.releases.map((r) => r.album)).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(first).toMatchObject({ complete: true, counts: { release: 5, edit: 0, format: 0 } });
    expect(feedRequests(s).map((r) => new URLSearchParams(r.split('?')[1]).get('resumeAt'))).toEqual(['0', '2', '4', '5']);
    expect(feedRequests(s).every((r) => r.includes('includeData=full') && r.includes('limit=2'))).toBe(true);

    s.requests.length = 0;
    s.events.push(await w.edit(streamOf(ups[0]!), ['new']));
    const second = await loader.load(s.url);
    expect(feedRequests(s).map((r) => new URLSearchParams(r.split('?')[1]).get('resumeAt'))).toEqual(['5', '6']);
    expect(second.releases.find((r) => r.album === 'a')?.tags).toEqual(['new']);
    expect(second.counts).toEqual({ release: 5, edit: 1, format: 0 });
  });

  it('keeps only checked catalogue documents from a mixed feed', async () => {
    const good = await w.upload('kept');
    const s = await node([
      { id: 'no-data', data: '' },
      { ...good, data: `${good.data.slice(0, 200)}${good.data[200] === 'A' ? 'B' : 'A'}${good.data.slice(201)}` },
      good,
      // The same document again (a node may deliver it twice): one release.
      good,
    ]);
    const r = await new FeedLoader(fetcher, CATALOGUE_MODELS, ALLOWED).load(s.url);
    expect(r.releases.map((x) => x.album)).toEqual(['kept']);
  });

  it('says incomplete once it holds as many documents as it keeps', async () => {
    const s = await node(await Promise.all(['x', 'y', 'z'].map((a) => w.upload(a))));
    const r = await new FeedLoader(fetcher, CATALOGUE_MODELS, ALLOWED, undefined, { pageLimit: 2, maxDocuments: 2 }).load(s.url);
    expect(r.complete).toBe(false);
    expect(r.releases).toHaveLength(2);
  });

  it('takes a node without a catalogue feed, or with an empty one, as an empty catalogue', async () => {
    const s = await node();
    s.failWith = 404;
    expect(await new FeedLoader(fetcher, CATALOGUE_MODELS, ALLOWED).load(s.url)).toMatchObject({ releases: [], complete: true });
    const bare = async (url: string) => (url.endsWith('/ceramic/liveness') ? new Response('') : Response.json({ events: [] }));
    expect(await new FeedLoader(bare, CATALOGUE_MODELS, ALLOWED).load('http://n')).toMatchObject({ releases: [], complete: true });
  });

  const answer = (body: string, status = 200) => async (url: string) =>
    url.endsWith('/ceramic/liveness') ? new Response('') : new Response(body, { status });
  it.each([
    ['a node that is down', async () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch'],
    ['a node that is not live', async () => new Response('', { status: 503 }), 'the Ceramic node answered 503'],
    ['a failing feed', answer('', 500), 'the Ceramic node answered 500'],
    ['a feed that is not JSON', answer('{'), 'the Ceramic node sent an unreadable feed'],
    ['a feed without a resume token', answer('{"events": [{}]}'), 'the Ceramic node sent an unreadable feed'],
    ['a feed without events', answer('{"resumeToken": "1"}'), 'the Ceramic node sent an unreadable feed'],
    ['a resume token beyond reason', answer(JSON.stringify({ events: [], resumeToken: '9'.repeat(201) })), 'the Ceramic node sent an unreadable feed'],
    ['more events than asked for', answer(JSON.stringify({ events: [{}, {}, {}], resumeToken: '3' })), 'the Ceramic node sent an unreadable feed'],
  ] as [string, Fetch, string][])('says plainly on %s', async (_n, f, message) => {
    await expect(new FeedLoader(f, CATALOGUE_MODELS, ALLOWED, undefined, { pageLimit: 2, maxDocuments: 10 }).load('http://n')).rejects.toThrow(message);
  });
});

/** The worker's logic behind a port, as the page sees it, with the watch timer run by hand. */
function workerPort() {
  const posted: ToPage[] = [];
  let tick: (() => void) | null = null;
  const timers = {
    set: ((fn: () => void) => {
      tick = fn;
      return 1;
    }) as unknown as typeof setTimeout,
    clear: (() => (tick = null)) as unknown as typeof clearTimeout,
  };
  const port = {
    onmessage: null as ((e: MessageEvent<ToPage>) => void) | null,
    onerror: null as ((e: ErrorEvent) => void) | null,
    postMessage: (m: ToWorker) => handle(m),
  };
  const handle = serve(
    (m) => {
      posted.push(m);
      port.onmessage?.({ data: m } as MessageEvent<ToPage>);
    },
    fetcher,
    timers,
  );
  return { port, posted, tick: () => tick?.() };
}

describe('the catalogue worker', () => {
  it('answers a load with each model done, then the result', async () => {
    const up = await w.upload('one');
    const s = await node([up, await w.edit(streamOf(up), ['edited'])]);
    const { port, posted } = workerPort();
    const source = new WorkerCatalogueSource(() => port);
    const r = await source.load(s.url);
    expect(r.releases.map((x) => [x.album, x.tags])).toEqual([['one', ['edited']]]);
    expect(posted.map((m) => m.type)).toEqual(['model-done', 'model-done', 'model-done', 'result']);
    expect(posted.filter((m) => m.type === 'model-done')).toEqual([
      { type: 'model-done', id: 1, model: 'release', documents: 1 },
      { type: 'model-done', id: 1, model: 'edit', documents: 1 },
      { type: 'model-done', id: 1, model: 'format', documents: 0 },
    ]);
  });

  it('answers each load by its own id, an error as the node failing', async () => {
    const s = await node([await w.upload('two')]);
    const { port, posted } = workerPort();
    const source = new WorkerCatalogueSource(() => port);
    const [a, b] = await Promise.allSettled([source.load(s.url), source.load('http://127.0.0.1:9')]);
    expect(a.status === 'fulfilled' && a.value.releases.map((x) => x.album)).toEqual(['two']);
    expect(b.status === 'rejected' && b.reason.message).toMatch(/fetch failed|ECONNREFUSED/);
    expect(posted.filter((m) => m.type === 'error')).toMatchObject([{ type: 'error', id: 2 }]);
  });

  it('pushes a watch hit when a watched document reaches the feed, once', async () => {
    const s = await node();
    const { port, posted, tick } = workerPort();
    const source = new WorkerCatalogueSource(() => port);
    await source.load(s.url);
    const up = await w.upload('watched');
    const hits: string[] = [];
    source.watch([streamOf(up)], (id, kind) => hits.push(`${kind} ${id}`));
    expect(hits).toEqual([]);
    s.events.push(up);
    tick();
    await expect.poll(() => hits).toEqual([`release ${streamOf(up)}`]);
    // Read again: no second hit for the same document.
    await source.load(s.url);
    expect(posted.filter((m) => m.type === 'watch-hit')).toHaveLength(1);
  });

  it('fails what it owed when the worker dies, and starts a fresh one for the next read', async () => {
    const s = await node([await w.upload('again')]);
    let starts = 0;
    const dead = { onmessage: null, onerror: null as ((e: ErrorEvent) => void) | null, postMessage: () => queueMicrotask(() => dead.onerror?.({ message: 'boom', preventDefault() {} } as ErrorEvent)) };
    const source = new WorkerCatalogueSource(() => (starts++ === 0 ? dead : workerPort().port));
    await expect(source.load(s.url)).rejects.toThrow('the catalogue reader stopped: boom');
    expect((await source.load(s.url)).releases.map((x) => x.album)).toEqual(['again']);
    expect(starts).toBe(2);
  });
});
