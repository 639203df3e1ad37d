import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { SignedEvent, eventFromString, signedEventToContainer } from '@ceramic-sdk/events';
import { MODEL, ModelInitEventPayload } from '@ceramic-sdk/model-protocol';
import Ajv from 'ajv/dist/2020.js';
import { DID } from 'dids';
import { Ed25519Provider } from 'key-did-provider-ed25519';
import { getResolver } from 'key-did-resolver';
import { describe, expect, it } from 'vitest';
import { CATALOGUE_MODELS } from '../config';
import { buildReleaseDocument } from '../lib/release-document';
import { buildEditDocument, buildFormatDocument } from '../lib/release-edit';
import { modelEvents, seedBytes } from './model-events';
import { MODEL_KINDS, MODEL_NAMES, modelDefinition, type ModelKind } from './models';

const repo = join(__dirname, '..', '..', '..');
const seed = (JSON.parse(readFileSync(join(repo, 'tools', 'ceramic-models', 'settings.json'), 'utf8')) as { seed: string }).seed;
const carText = (bytes: Uint8Array) => `m${Buffer.from(bytes).toString('base64').replace(/=+$/, '')}`;

describe('catalogue models', () => {
  it('come out the same from the settings seed: the ids the page is built with and the committed CAR files', async () => {
    const events = await modelEvents(seed);
    expect(Object.fromEntries(events.map((e) => [e.kind, e.id]))).toEqual(CATALOGUE_MODELS);
    for (const e of events) {
      const committed = readFileSync(join(repo, 'standins', 'ceramic-models', `${e.name}.car`));
      expect(Buffer.from(e.car).equals(committed), `${e.name}.car`).toBe(true);
    }
  });

  it('are signed model init events that the SDK decodes and verifies', async () => {
    const verifier = new DID({ resolver: getResolver() });
    const author = new DID({ provider: new Ed25519Provider(seedBytes(seed)), resolver: getResolver() });
    await author.authenticate();
    for (const kind of MODEL_KINDS) {
      const car = readFileSync(join(repo, 'standins', 'ceramic-models', `${MODEL_NAMES[kind]}.car`));
      const event = eventFromString(SignedEvent, carText(car));
      expect(SignedEvent.is(event)).toBe(true);
      const container = await signedEventToContainer(verifier, ModelInitEventPayload, event as SignedEvent);
      expect(container.verified.kid.startsWith(author.id)).toBe(true);
      expect(container.payload.header.controllers).toEqual([author.id]);
      expect(container.payload.header.model.equals(MODEL)).toBe(true);
      expect(container.payload.data).toMatchObject({ version: '2.0', name: MODEL_NAMES[kind], accountRelation: { type: 'list' } });
    }
  });

  it('depend on the key that signs them, and refuse a malformed seed', async () => {
    const [a] = await modelEvents(seed);
    const [b] = await modelEvents('11'.repeat(32));
    expect(a!.id).not.toBe(b!.id);
    expect(() => seedBytes('12')).toThrow();
  });
});

describe('model schemas', () => {
  const ajv = new Ajv({ strict: true, allErrors: true });
  const check = (kind: ModelKind) => ajv.compile(modelDefinition(kind).schema);
  const address = `0x${'ab'.repeat(20)}`;
  const releaseId = 'kjzl6kcym7w8y7nugbyh3xkqtkexryvqjvsnl8yllimhe8ktq1ug4t3s0ibe6ho';
  const now = new Date('2026-05-01T12:00:00Z');

  it('take what the page builds', async () => {
    const release = await buildReleaseDocument(
      { artist: 'A', album: 'B', format: 'FLAC', license: 'CC-BY', tags: ['rock'], cid: 'bafyroot', manifest: 'bafymanifest' },
      address,
      now,
    );
    expect(check('release')(release), JSON.stringify(check('release').errors)).toBe(true);
    const edit = buildEditDocument({ release: releaseId, tags: ['x'], tracklist: ['One', 'Two'], cover: null }, address, now);
    expect(check('edit')(edit)).toBe(true);
    expect(check('edit')({ ...edit, cover: 'bafycover' })).toBe(true);
    const format = buildFormatDocument({ release: releaseId, format: 'MP3 320', cid: 'bafyother' }, address, ['MP3 320'], now);
    expect(check('format')(format)).toBe(true);
  });

  const release = {
    artist: 'A', album: 'B', format: 'FLAC', license: '', tags: [], cid: 'bafyroot', manifest: 'bafym',
    contentHash: `0x${'0f'.repeat(32)}`, uploader: address, submittedAt: 1, status: 'pending',
  };
  const edit = { kind: 'edit', release: releaseId, tags: [], tracklist: [], cover: null, editor: address, editedAt: 1 };
  const format = { kind: 'format', release: releaseId, format: 'WAV', cid: 'bafyx', uploader: address, submittedAt: 1 };
  it.each<[string, ModelKind, Record<string, unknown>]>([
    ['a signature field', 'release', { ...release, signature: '0x00' }],
    ['a published status', 'release', { ...release, status: 'published' }],
    ['an empty album', 'release', { ...release, album: '' }],
    ['too many tags', 'release', { ...release, tags: Array.from({ length: 33 }, (_, i) => `t${i}`) }],
    ['a tag too long', 'edit', { ...edit, tags: ['x'.repeat(65)] }],
    ['too many tracks', 'edit', { ...edit, tracklist: Array.from({ length: 501 }, () => 't') }],
    ['a title too long', 'edit', { ...edit, tracklist: ['x'.repeat(301)] }],
    ['a cover that is no CID', 'edit', { ...edit, cover: 'not a cid' }],
    ['an uploader that is no address', 'format', { ...format, uploader: 'did:pkh:eip155:42161:0x00' }],
    ['a fractional time', 'format', { ...format, submittedAt: 1.5 }],
    ['a missing cid', 'format', { ...format, cid: undefined }],
    ['an upper-case content hash', 'release', { ...release, contentHash: `0x${'0F'.repeat(32)}` }],
  ])('refuse %s', (_, kind, doc) => {
    expect(check(kind)(JSON.parse(JSON.stringify(doc)))).toBe(false);
  });
});
