import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server } from 'node:http';
import { createServer as createTcpServer, type AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { SignedEvent, carFromString, eventFromString, getSignedEventPayload, signedEventToContainer } from '@ceramic-sdk/events';
import { DocumentInitEventPayload, getStreamID } from '@ceramic-sdk/model-instance-protocol';
import { Cacao, CacaoBlock } from '@didtools/cacao';
import { DID } from 'dids';
import { Wallet } from 'ethers';
import { getResolver } from 'key-did-resolver';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { CatalogueRefused, CatalogueUnreachable, CeramicCatalogueClient } from '../catalogue';
import { CATALOGUE_MODELS, CHAIN_ID } from '../config';
import { buildReleaseDocument } from '../lib/release-document';
import { buildEditDocument } from '../lib/release-edit';
import { signingWallet } from '../test/signing-wallet';
import { SESSION_EXPIRED, SESSION_SECONDS, SessionExpired, authorizeSession, restoreSession, sessionDid, setCurrentSession, type SessionStorage } from './session';
import { documentEvent, encodeDocumentEvent, refusal } from './write';

const key = new Wallet(`0x${'7c'.repeat(32)}`);
const other = new Wallet(`0x${'8d'.repeat(32)}`);
const controller = `did:pkh:eip155:${CHAIN_ID}:${key.address.toLowerCase()}`;

function memoryStorage(): SessionStorage {
  const items = new Map<string, string>();
  return { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v), removeItem: (k) => void items.delete(k) };
}

interface Received {
  method: string;
  path: string;
  contentType: string;
  body: string;
}

/**
 * A node's events API on 127.0.0.1 as far as a write needs it: POST
 * /ceramic/events with {"data": multibase CAR}; anything that is not a CAR
 * is refused with the API's error body, as the real node refuses it.
 */
async function eventsApi(): Promise<{ url: string; received: Received[]; server: Server }> {
  const received: Received[] = [];
  const server = createServer(async (req: IncomingMessage, res) => {
    const chunks: Buffer[] = [];
    for await (const c of req) chunks.push(c as Buffer);
    const body = Buffer.concat(chunks).toString('utf8');
    received.push({ method: req.method ?? '', path: req.url ?? '', contentType: String(req.headers['content-type'] ?? ''), body });
    if (req.method !== 'POST' || req.url !== '/ceramic/events') {
      res.writeHead(404).end();
      return;
    }
    try {
      const data = (JSON.parse(body) as { data: unknown }).data;
      if (typeof data !== 'string') throw new Error('data must be a string');
      carFromString(data);
    } catch (e) {
      res.writeHead(400, { 'content-type': 'application/json' }).end(JSON.stringify({ message: `Failed to parse EventData from CAR file: ${(e as Error).message}` }));
      return;
    }
    res.writeHead(204).end();
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, received, server };
}

let node: Awaited<ReturnType<typeof eventsApi>>;
let storage: SessionStorage;

beforeAll(async () => {
  vi.stubGlobal('window', { location: { hostname: 'localhost' } });
  node = await eventsApi();
  storage = memoryStorage();
  await authorizeSession(signingWallet(key).provider, key.address, storage);
});
afterAll(async () => {
  vi.unstubAllGlobals();
  await new Promise((resolve) => node.server.close(resolve));
});
afterEach(() => {
  node.received.length = 0;
  setCurrentSession(null);
});

const release = () =>
  buildReleaseDocument(
    { artist: 'Artist', album: 'Album', format: 'FLAC', license: 'CC0 1.0', tags: ['live'], cid: 'bafyroot', manifest: 'bafymanifest' },
    key.address,
    new Date('2026-12-17T12:00:00Z'),
  );

/** The event a node received, checked only with the SDK's and didtools' own functions. */
async function verifiedEvent(data: string) {
  const event = eventFromString(SignedEvent, data);
  if (!SignedEvent.is(event)) throw new Error('not a signed event');
  const cacao = await Cacao.fromBlockBytes(event.cacaoBlock!);
  const payload = await getSignedEventPayload(DocumentInitEventPayload, event);
  const verifier = new DID({ resolver: getResolver() });
  await verifier.verifyJWS(event.jws, { issuer: payload.header.controllers[0], capability: cacao });
  return { event, cacao, payload, verifier };
}

describe('writing a document', () => {
  it('posts the init event as the events API wants it, and the event verifies under the wallet-signed capability', async () => {
    // A reload between sign-in and the write: the session comes from storage.
    const session = await restoreSession(key.address, storage);
    setCurrentSession(session, key.address);
    const doc = await release();
    const { id } = await new CeramicCatalogueClient(node.url, fetch).publish(doc);

    expect(node.received).toHaveLength(1);
    const [post] = node.received;
    expect([post!.method, post!.path]).toEqual(['POST', '/ceramic/events']);
    expect(post!.contentType).toMatch(/^application\/json/);
    const body = JSON.parse(post!.body) as Record<string, unknown>;
    expect(Object.keys(body)).toEqual(['data']);
    expect(body.data).toMatch(/^m[A-Za-z0-9+/]+$/);

    const { event, cacao, payload, verifier } = await verifiedEvent(body.data as string);
    expect(payload.data).toEqual(doc);
    expect(payload.header.controllers).toEqual([controller]);
    expect(payload.header.model.toString()).toBe(CATALOGUE_MODELS.release);
    expect(payload.header.sep).toBe('model');
    expect(cacao.p.iss).toBe(controller);
    expect(cacao.p.aud).toBe(session!.did.id);
    expect(cacao.p.resources).toContain(`ceramic://*?model=${CATALOGUE_MODELS.release}`);
    // The JWS names the capability it was signed under.
    const header = JSON.parse(Buffer.from(event.jws.signatures[0]!.protected, 'base64url').toString()) as { cap: string; kid: string };
    expect(header.cap).toBe(`ipfs://${(await CacaoBlock.fromCacao(cacao)).cid.toString()}`);
    expect(header.kid.startsWith(session!.did.id)).toBe(true);
    // The document's id is the stream id of the event's CID, the CAR's root.
    expect(id).toBe(getStreamID(carFromString(body.data as string).roots[0]!).toString());
    // The SDK's own container check agrees.
    expect((await signedEventToContainer(verifier, DocumentInitEventPayload, event)).signed).toBe(true);
  });

  it('makes an edit a document of the edit model that names the release by its stream id', async () => {
    const session = await restoreSession(key.address, storage);
    const releaseId = getStreamID(carFromString(encodeDocumentEvent(await documentEvent(session!.did, 'release', { ...(await release()) })).data).roots[0]!).toString();
    const edit = buildEditDocument({ release: releaseId, tags: ['x'], tracklist: ['One'], cover: null }, key.address, new Date(0));
    const { payload } = await verifiedEvent(encodeDocumentEvent(await documentEvent(session!.did, 'edit', { ...edit })).data);
    expect(payload.header.model.toString()).toBe(CATALOGUE_MODELS.edit);
    expect(payload.data).toEqual(edit);
  });

  it('gives two equal documents two ids', async () => {
    const session = await restoreSession(key.address, storage);
    const content = { ...(await release()) };
    const a = encodeDocumentEvent(await documentEvent(session!.did, 'release', content));
    const b = encodeDocumentEvent(await documentEvent(session!.did, 'release', content));
    expect(a.streamId).not.toBe(b.streamId);
  });

  it.each<[string, (e: Awaited<ReturnType<typeof verifiedEvent>>) => Promise<unknown>]>([
    ["another wallet's capability", async ({ event }) => {
      const theirs = memoryStorage();
      const session = await authorizeSession(signingWallet(other).provider, other.address, theirs);
      return new DID({ resolver: getResolver() }).verifyJWS(event.jws, { issuer: session.id, capability: session.cacao });
    }],
    ['a time after the capability expired', async ({ event, cacao, payload }) =>
      new DID({ resolver: getResolver() }).verifyJWS(event.jws, {
        issuer: payload.header.controllers[0],
        capability: cacao,
        atTime: new Date(Date.parse(cacao.p.iat) + (SESSION_SECONDS + 3600) * 1000),
      })],
    ['a changed document under the same signature', async ({ event }) => {
      const forged = { ...event, linkedBlock: new Uint8Array(event.linkedBlock).map((b, i) => (i === event.linkedBlock.length - 1 ? b ^ 1 : b)) };
      return getSignedEventPayload(DocumentInitEventPayload, forged);
    }],
  ])('does not verify with %s', async (_n, check) => {
    const session = await restoreSession(key.address, storage);
    const verified = await verifiedEvent(encodeDocumentEvent(await documentEvent(session!.did, 'release', { ...(await release()) })).data);
    await expect(check(verified)).rejects.toThrow();
  });
});

describe('posting', () => {
  it('goes to the next endpoint when the first cannot be reached', async () => {
    const closed = await eventsApi();
    await new Promise((resolve) => closed.server.close(resolve));
    setCurrentSession(await restoreSession(key.address, storage), key.address);
    await new CeramicCatalogueClient(closed.url, fetch, [node.url]).publish(await release());
    expect(node.received.map((r) => r.path)).toEqual(['/ceramic/events']);
    await expect(new CeramicCatalogueClient(closed.url, fetch).publish(await release())).rejects.toBeInstanceOf(CatalogueUnreachable);
  });

  it('says plainly when the node refuses the write', async () => {
    setCurrentSession(await restoreSession(key.address, storage), key.address);
    const client = new CeramicCatalogueClient(`${node.url}/not-ceramic`, fetch);
    const refusal = await client.publish(await release()).catch((e: unknown) => e);
    expect(refusal).toBeInstanceOf(CatalogueRefused);
    expect((refusal as Error).message).toBe('The Ceramic node refused the release: HTTP 404');
  });

  it('signs nothing for an address without a session', async () => {
    setCurrentSession(await restoreSession(key.address, storage), key.address);
    expect(sessionDid(other.address)).toBeNull();
    const doc = { ...(await release()), uploader: other.address };
    await expect(new CeramicCatalogueClient(node.url, fetch).publish(doc)).rejects.toThrow('Sign in again');
    expect(node.received).toEqual([]);
  });
});

describe('a refusal of the node', () => {
  it.each<[string, number, string, boolean]>([
    ['an expired capability', 400, 'Invalid event: CACAO has expired (expiration time 2026-12-10T12:00:00.000Z)', true],
    ['an expired capability in other words', 400, 'Capability is expired', true],
    ['a capability not valid yet', 400, 'Invalid event: CACAO is not valid yet (issued at 2026-12-18T12:00:00.000Z)', false],
    ['a signature that does not verify', 400, 'Invalid event: the JWS signature does not verify for did:key:z6Mk', false],
    ['a 400 without a message', 400, '', false],
    ['another status', 500, 'internal error: expired', false],
  ])('with %s asks for a new sign-in only when the capability expired', (_n, status, detail, expired) => {
    const e = refusal(status, detail);
    expect(e).toBeInstanceOf(expired ? SessionExpired : CatalogueRefused);
    expect(e.message).toBe(expired ? SESSION_EXPIRED : new CatalogueRefused(status, detail).message);
  });
});

/** Free loopback ports, as many as asked. */
async function freePorts(n: number): Promise<number[]> {
  const servers = await Promise.all(
    Array.from({ length: n }, () => new Promise<ReturnType<typeof createTcpServer>>((resolve) => {
      const s = createTcpServer();
      s.listen(0, '127.0.0.1', () => resolve(s));
    })),
  );
  const ports = servers.map((s) => (s.address() as AddressInfo).port);
  await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  return ports;
}

/** The stand-in Ceramic node of the repository, validating events, its clock moved by `offsetSeconds`. */
async function standinNode(offsetSeconds: number): Promise<{ url: string; stop(): void }> {
  const [api, metrics, flight, swarm] = await freePorts(4);
  const store = mkdtempSync(join(tmpdir(), 'qm-write-test-'));
  const program = join(__dirname, '..', '..', '..', 'standins', 'ceramic-one');
  const child: ChildProcess = spawn('/usr/bin/python3', [program, 'daemon', '--store-dir', store, '--network', 'local', '--local-network-id', '2',
    '--bind-address', `127.0.0.1:${api}`, '--metrics-bind-address', `127.0.0.1:${metrics}`, '--flight-sql-bind-address', `127.0.0.1:${flight}`,
    '--swarm-addresses', `/ip4/127.0.0.1/tcp/${swarm}`, '--event-validation', 'true'], {
    env: { ...process.env, QM_STANDIN_CERAMIC_CLOCK_OFFSET: String(offsetSeconds) },
    stdio: 'ignore',
  });
  const url = `http://127.0.0.1:${api}`;
  const stop = () => {
    child.kill();
    rmSync(store, { recursive: true, force: true });
  };
  for (let i = 0; i < 200; i++) {
    if (await fetch(`${url}/ceramic/liveness`).then((r) => r.ok, () => false)) return { url, stop };
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  stop();
  throw new Error('the stand-in Ceramic node did not start');
}

describe('writing to a validating node', () => {
  it.each<[string, number, boolean]>([
    ['on the same clock takes the page\'s document', 0, false],
    ['whose clock is past the session\'s week refuses it as an expired session', SESSION_SECONDS + 3600, true],
  ])('a node %s', async (_n, offset, expired) => {
    const standin = await standinNode(offset);
    try {
      setCurrentSession(await restoreSession(key.address, storage), key.address);
      const written = new CeramicCatalogueClient(standin.url, fetch).publish(await release());
      if (expired) await expect(written).rejects.toBeInstanceOf(SessionExpired);
      else expect((await written).id).toMatch(/^k/);
    } finally {
      standin.stop();
    }
  }, 30_000);
});
