// The catalogue worker's read path in Node against Node's own Ed25519 on the
// same signatures, alternated in one process. For each catalogue file given
// (a feed made by frontend/src/test/make-catalogue.ts), PAIRS + 1 lines
// "NAME A_NS B_NS", the warm-up pair first:
//   A: a fresh FeedLoader reads the whole feed (served from memory in pages,
//      as the node pages it) and checks every document, as a worker's first read;
//   B: crypto.verify of every event's JWS signature with its session key.
// usage: vite-node --root .. --config vite.config.ts ../bench/catalogue/read.ts -- PAIRS FILE...
import { createPublicKey, verify, type KeyObject } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { carFromString, eventFromCAR, InitEventPayload, type SignedEvent } from '../../frontend/node_modules/@ceramic-sdk/events';
import { FeedLoader, PAGE_LIMIT } from '../../frontend/src/ceramic/feed';
import { ALLOWED_FORMATS, CATALOGUE_MODELS } from '../../frontend/src/config';

const [pairsText, ...files] = process.argv.slice(2).filter((a) => a !== '--');
const pairs = Number(pairsText);
if (!Number.isSafeInteger(pairs) || pairs < 1 || files.length === 0) {
  console.error('usage: read.ts PAIRS FILE...');
  process.exit(2);
}

// An Ed25519 key in the SubjectPublicKeyInfo form Node takes.
const SPKI_ED25519 = Buffer.from('302a300506032b6570032100', 'hex');

interface Signature {
  key: string;
  raw: Uint8Array;
  data: Buffer;
  signature: Buffer;
}

const BASE58 = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
function base58(text: string): Uint8Array {
  let n = 0n;
  for (const c of text) n = n * 58n + BigInt(BASE58.indexOf(c));
  const bytes: number[] = [];
  for (; n > 0n; n >>= 8n) bytes.unshift(Number(n & 0xffn));
  return Uint8Array.from(bytes);
}

function signatureOf(data: string): Signature {
  const event = eventFromCAR(InitEventPayload, carFromString(data)) as SignedEvent;
  const sig = event.jws.signatures[0]!;
  const kid = JSON.parse(Buffer.from(sig.protected, 'base64url').toString()).kid as string;
  const did = kid.split('#')[0]!;
  // did:key: base58btc of the Ed25519 multicodec (0xed 0x01) and the key.
  const raw = base58(did.slice('did:key:z'.length)).subarray(2);
  return { key: did, raw, data: Buffer.from(`${sig.protected}.${event.jws.payload}`), signature: Buffer.from(sig.signature, 'base64url') };
}

for (const file of files) {
  const events = (JSON.parse(readFileSync(file, 'utf8')) as { events: { id: string; data: string }[] }).events;
  // The node's pages, written once: the loader's side is timed from the fetch on.
  const pages = new Map<string, string>();
  for (let from = 0; from <= events.length; from += PAGE_LIMIT) {
    const to = Math.min(events.length, from + PAGE_LIMIT);
    pages.set(String(from), JSON.stringify({ events: events.slice(from, to), resumeToken: String(to) }));
  }
  const fetcher = async (url: string) => {
    if (url.endsWith('/ceramic/liveness')) return new Response('');
    const body = pages.get(new URL(url).searchParams.get('resumeAt') ?? '') ?? JSON.stringify({ events: [] });
    return new Response(body, { headers: { 'content-type': 'application/json' } });
  };
  const signatures = events.map((e) => signatureOf(e.data));

  const ours = async () => {
    const loaded = await new FeedLoader(fetcher, CATALOGUE_MODELS, ALLOWED_FORMATS).load('http://127.0.0.1:1');
    if (loaded.releases.length !== events.length) throw new Error(`read ${loaded.releases.length} of ${events.length} documents`);
  };
  const native = () => {
    const keys = new Map<string, KeyObject>();
    for (const s of signatures) {
      let key = keys.get(s.key);
      if (!key) keys.set(s.key, (key = createPublicKey({ key: Buffer.concat([SPKI_ED25519, s.raw]), format: 'der', type: 'spki' })));
      if (!verify(null, s.data, key, s.signature)) throw new Error('a signature did not hold');
    }
  };
  const name = basename(file, '.json');
  for (let i = 0; i <= pairs; i += 1) {
    let t = process.hrtime.bigint();
    await ours();
    const a = process.hrtime.bigint() - t;
    t = process.hrtime.bigint();
    native();
    const b = process.hrtime.bigint() - t;
    console.log(`${name} ${a} ${b}`);
  }
}
