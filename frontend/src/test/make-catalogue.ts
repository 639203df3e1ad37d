// Writes a catalogue of COUNT signed uploads, as the node's feed would carry
// them, to OUT as {"events": [...]}: the page tests serve it to the page.
// With BROKEN, that many more uploads come first, signed by another writer's
// valid session but with an artist longer than the model allows.
// Run with vite-node: vite-node src/test/make-catalogue.ts -- COUNT OUT [BROKEN]
import { writeFileSync } from 'node:fs';
import { Wallet } from 'ethers';
import { CATALOGUE_MODELS } from '../config';
import { buildReleaseDocument } from '../lib/release-document';
import { capability, controllerOf, feedEvent, sessionKey, signInit, unique, writer } from './ceramic-events';

const [countText, out, brokenText = '0'] = process.argv.slice(2).filter((a) => a !== '--');
const count = Number(countText);
const broken = Number(brokenText);
if (!Number.isSafeInteger(count) || count < 0 || !out || !Number.isSafeInteger(broken) || broken < 0) {
  console.error('usage: make-catalogue COUNT OUT [BROKEN]');
  process.exit(2);
}
const start = new Date(Date.now() - 3600_000);
const events: { id: string; data: string }[] = [];
const other = new Wallet(`0x${'5b'.repeat(32)}`);
const key = await sessionKey(12);
const cap = await capability(other, { audience: key.id, issuedAt: start, expiresAt: new Date(start.getTime() + 7 * 86400_000) });
for (let i = 0; i < broken; i += 1) {
  const doc = await buildReleaseDocument({ artist: 'A', album: `broken${i}`, format: 'FLAC', license: 'CC0 1.0', tags: [], cid: `bafybroken${i}`, manifest: `bafymbroken${i}` }, other.address, start);
  const data = { ...doc, artist: 'a'.repeat(600) };
  events.push(feedEvent(await signInit({ key, cap, model: CATALOGUE_MODELS.release, controller: controllerOf(other.address), data, unique: unique() })));
}
const w = await writer(new Wallet(`0x${'5a'.repeat(32)}`), 11, CATALOGUE_MODELS, start);
for (let i = 0; i < count; i += 1) events.push(await w.upload(`album${i}`));
writeFileSync(out, JSON.stringify({ events }));
