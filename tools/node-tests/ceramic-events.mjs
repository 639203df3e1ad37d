// Real Ceramic events made and read with the Ceramic SDK, for the stand-in
// node's tests. Prints one JSON object on stdout.
//
//   node ceramic-events.mjs model-car OUT.car NAME
//       a model definition's signed init event, written as a CAR file
//   node ceramic-events.mjs write URL MODEL
//       posts events through the SDK's CeramicClient: a signed document init
//       event (twice), an unsigned deterministic init event, a signed data
//       event, one event sent in base64url, one signed under a did:pkh
//       session (its CAR holds the capability); registers interest in MODEL;
//       reads each back by id (asked in several multibases) and checks its
//       bytes and CID
//   node ceramic-events.mjs signed-document KEY MODEL JSON [URL]
//       a document's init event signed under a did:pkh session of the
//       Ethereum key KEY (0x hex), posted to URL when given
//   node ceramic-events.mjs altered-document KEY MODEL JSON ALTERED [URL]
//       the same, its content swapped for ALTERED after signing; posted to URL
//       when given, with the node's refusal in `refused`
//   node ceramic-events.mjs session KEY EXPIRES RESOURCE...
//       a serialized did-session of KEY whose capability over the resources
//       ends at EXPIRES
//   node ceramic-events.mjs forgeries KEY MODEL OTHER_MODEL JSON
//       documents of KEY's did:pkh under capabilities a node must refuse, each
//       signed by a session key as a forger would (no check of the SDK's in the
//       way), and two it must take; by case name: expired, not-yet-valid,
//       other-wallet (signed by another key than the did:pkh's), other-session-key
//       (the JWS signed by a key the capability does not name), other-model
//       (resources of OTHER_MODEL only), altered (content swapped after signing),
//       page-form (lowercase address, EIP-55 message, the model's resource, as the
//       page's sign-in makes it) and issued-a-minute-ahead
//   node ceramic-events.mjs address KEY
//       the Ethereum address of KEY
//   node ceramic-events.mjs read URL
//       the whole feed through the SDK's client, in pages of two, each event
//       decoded and its id checked against the CID of its CAR's root
//   node ceramic-events.mjs documents URL
//       the feed's model instance documents as the SDK decodes them: each
//       signed init event's stream id, controller, model and content, its
//       signature verified against its capability
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';

import { CeramicClient } from '@ceramic-sdk/http-client';
import { InitEventPayload, SignedEvent, carFromString, carToString, eventFromString, eventToCAR, getSignedEventPayload, signEvent } from '@ceramic-sdk/events';
import { StreamID } from '@ceramic-sdk/identifiers';
import { createInitEvent as createModelInitEvent } from '@ceramic-sdk/model-client';
import { ModelInstanceClient, createInitEvent } from '@ceramic-sdk/model-instance-client';
import { DocumentInitEventPayload, getStreamID } from '@ceramic-sdk/model-instance-protocol';
import { getModelStreamID } from '@ceramic-sdk/model-protocol';
import { Cacao, CacaoBlock, SiweMessage } from '@didtools/cacao';
import { createDIDCacao, createDIDKey, DIDSession } from 'did-session';
import { DID } from 'dids';
import { Wallet } from 'ethers';
import { Ed25519Provider } from 'key-did-provider-ed25519';
import { getResolver } from 'key-did-resolver';
import { base16 } from 'multiformats/bases/base16';
import { base32 } from 'multiformats/bases/base32';
import { base36 } from 'multiformats/bases/base36';
import { base58btc } from 'multiformats/bases/base58';
import { base64url } from 'multiformats/bases/base64';

async function did(seedByte) {
  const d = new DID({ provider: new Ed25519Provider(new Uint8Array(32).fill(seedByte)), resolver: getResolver() });
  await d.authenticate();
  return d;
}

// The capability (a CACAO) an Ethereum key signs for a session key, valid for
// 7 days from `issuedAt`.
async function sessionCacao(wallet, keyId, issuedAt, resources = ['ceramic://*']) {
  const now = issuedAt;
  const siwe = new SiweMessage({
    domain: 'standin.test',
    address: wallet.address,
    statement: 'Give this application access to some of your data on Ceramic',
    uri: keyId,
    version: '1',
    nonce: 'standin01',
    issuedAt: now.toISOString(),
    expirationTime: new Date(now.getTime() + 7 * 864e5).toISOString(),
    chainId: '42161',
    resources,
  });
  siwe.signature = await wallet.signMessage(siwe.signMessage());
  return Cacao.fromSiweMessage(siwe);
}

// A capability for a forger's or the page's cases: `signer` signs the message
// of `wallet`'s account; with `lowercase` the capability names the address in
// lowercase and the message its checksummed form, as the page's sign-in does.
async function capability(wallet, keyId, { issuedAt, expiresAt, resources, signer = wallet, lowercase = false }) {
  const siwe = new SiweMessage({
    domain: 'standin.test',
    address: lowercase ? wallet.address.toLowerCase() : wallet.address,
    statement: 'Give this application access to some of your data on Ceramic',
    uri: keyId,
    version: '1',
    nonce: 'standin02',
    issuedAt: issuedAt.toISOString(),
    expirationTime: expiresAt.toISOString(),
    chainId: '42161',
    resources,
  });
  siwe.signature = await signer.signMessage(siwe.signMessage({ eip55: lowercase }));
  return Cacao.fromSiweMessage(siwe);
}

// A document's init event of the capability's issuer, signed by the session
// key `key` under `cacao` without the DID library's own checks (it will not
// sign under an expired capability): the node alone stands in the way.
async function underCapability(key, cacao, modelText, content) {
  const block = await CacaoBlock.fromCacao(cacao);
  const payload = InitEventPayload.encode({
    data: content,
    header: { controllers: [cacao.p.iss], model: StreamID.fromString(modelText), sep: 'model', unique: crypto.getRandomValues(new Uint8Array(12)) },
  });
  const signed = await signEvent(key, payload, { protected: { cap: `ipfs://${block.cid}` } });
  return eventToCAR(SignedEvent, { ...signed, cacaoBlock: block.bytes });
}

async function forgeries(privateKey, modelText, otherModel, contentJson) {
  const wallet = new Wallet(privateKey);
  const key = await createDIDKey(new Uint8Array(32).fill(12));
  const otherKey = await createDIDKey(new Uint8Array(32).fill(13));
  const content = JSON.parse(contentJson);
  const now = Date.now();
  const at = (minutes) => new Date(now + minutes * 60e3);
  const week = 7 * 24 * 60;
  const ours = [`ceramic://*?model=${modelText}`];
  const cases = {
    expired: [key, { issuedAt: at(-week - 60), expiresAt: at(-60), resources: ours }],
    'not-yet-valid': [key, { issuedAt: at(60), expiresAt: at(week), resources: ours }],
    'issued-a-minute-ahead': [key, { issuedAt: at(1), expiresAt: at(week), resources: ours }],
    'other-wallet': [key, { issuedAt: at(0), expiresAt: at(week), resources: ours, signer: new Wallet('0x' + '33'.repeat(32)) }],
    'other-model': [key, { issuedAt: at(0), expiresAt: at(week), resources: [`ceramic://*?model=${otherModel}`] }],
  };
  const out = {};
  for (const [name, [signingKey, options]] of Object.entries(cases)) {
    out[name] = carToString(await underCapability(signingKey, await capability(wallet, key.id, options), modelText, content));
  }
  // The capability names `key`; `otherKey` signs under it.
  const given = await capability(wallet, key.id, { issuedAt: at(0), expiresAt: at(week), resources: ours });
  out['other-session-key'] = carToString(await underCapability(otherKey, given, modelText, content));
  // The page's own form, signed through the SDK's session DID.
  const pageCacao = await capability(wallet, key.id, { issuedAt: at(0), expiresAt: at(week), resources: ours, lowercase: true });
  const session = await createDIDCacao(key, pageCacao);
  out['page-form'] = carToString(eventToCAR(SignedEvent, await createInitEvent({ model: StreamID.fromString(modelText), content, controller: session })));
  const model = StreamID.fromString(modelText);
  const signed = await createInitEvent({ model, content, controller: session });
  const other = await createInitEvent({ model, content: { ...content, forged: true }, controller: session });
  out.altered = carToString(eventToCAR(SignedEvent, { ...signed, jws: { ...signed.jws, payload: other.jws.payload, link: other.jws.link }, linkedBlock: other.linkedBlock }));
  return { cases: out, controller: pageCacao.p.iss };
}

// A did:pkh session: a did:key whose capability an Ethereum key signed.
async function sessionDid(privateKey = '0x' + '11'.repeat(32)) {
  const key = await createDIDKey(new Uint8Array(32).fill(9));
  return await createDIDCacao(key, await sessionCacao(new Wallet(privateKey), key.id, new Date()));
}

async function modelCar(out, name) {
  const event = await createModelInitEvent(await did(1), {
    version: '2.0',
    name,
    accountRelation: { type: 'list' },
    interface: false,
    implements: [],
    relations: {},
    schema: {
      $schema: 'https://json-schema.org/draft/2020-12/schema',
      type: 'object',
      properties: { title: { type: 'string', maxLength: 100 } },
      required: ['title'],
      additionalProperties: false,
    },
  });
  const car = eventToCAR(SignedEvent, event);
  writeFileSync(out, car.bytes);
  return { eventId: car.roots[0].toString(), model: getModelStreamID(car.roots[0]).toString() };
}

// The event's bytes as the node answers them by id, checked against what was sent.
async function readBack(client, cid, car) {
  const got = await client.getEventCAR(cid.toString());
  assert.equal(got.roots[0].toString(), cid.toString());
  assert.deepEqual(Buffer.from(got.bytes), Buffer.from(car.bytes));
  // The id may come in any multibase; the node answers with the CID's own string.
  for (const base of [base32, base58btc, base36, base64url, base16]) {
    const answer = await client.getEvent(cid.toString(base));
    assert.equal(answer.id, cid.toString());
  }
}

async function write(url, modelText) {
  const client = new CeramicClient({ url });
  const model = StreamID.fromString(modelText);
  const author = await did(2);
  const documents = new ModelInstanceClient({ ceramic: client, did: author });
  const written = [];

  const version = await client.getVersion();
  assert.equal(typeof version.version, 'string');

  // A signed init event of a document, posted by the SDK's own client.
  const initEvent = await documents.createInstance({ model, content: { title: 'First' }, shouldIndex: true });
  const initCar = eventToCAR(SignedEvent, await client.getEventType(SignedEvent, initEvent.commit.toString()));
  await readBack(client, initEvent.commit, initCar);
  written.push({ id: initEvent.commit.toString(), kind: 'signed-init', car: carToString(initCar) });

  // The same event again is the same event.
  assert.equal((await client.postEventCAR(initCar)).toString(), initEvent.commit.toString());

  // An unsigned (deterministic) init event: a dag-cbor root.
  const single = await documents.createSingleton({ model, controller: author });
  const singleCar = await client.getEventCAR(single.commit.toString());
  eventFromString(InitEventPayload, carToString(singleCar));
  written.push({ id: single.commit.toString(), kind: 'unsigned-init', car: carToString(singleCar) });

  // A signed data event on top of the first document.
  const update = await documents.postData({ currentID: initEvent, currentContent: { title: 'First' }, newContent: { title: 'Second' } });
  const updateCar = await client.getEventCAR(update.commit.toString());
  written.push({ id: update.commit.toString(), kind: 'signed-data', car: carToString(updateCar) });

  // The node reads any multibase: this one goes in base64url.
  const urlEvent = eventToCAR(SignedEvent, await createInitEvent({ model, content: { title: 'Third' }, controller: await did(3) }));
  await client.postEvent(base64url.encode(urlEvent.bytes));
  await readBack(client, urlEvent.roots[0], urlEvent);
  written.push({ id: urlEvent.roots[0].toString(), kind: 'signed-init', car: carToString(urlEvent) });

  // A document signed under a session key that an Ethereum account granted by
  // Sign-In with Ethereum: the CAR carries the capability block too.
  const sessionEvent = eventToCAR(SignedEvent, await createInitEvent({ model, content: { title: 'Fifth' }, controller: await sessionDid() }));
  assert.equal((await client.postEventCAR(sessionEvent)).toString(), sessionEvent.roots[0].toString());
  await readBack(client, sessionEvent.roots[0], sessionEvent);
  written.push({ id: sessionEvent.roots[0].toString(), kind: 'session-init', car: carToString(sessionEvent) });

  await client.registerInterestModel(model.toString());
  return { events: written };
}

// A document's signed init event under a did:pkh session of an Ethereum key,
// as the catalogue writes one; posted to URL when given.
async function signedDocument(privateKey, modelText, contentJson, url) {
  const controller = await sessionDid(privateKey);
  const event = await createInitEvent({ model: StreamID.fromString(modelText), content: JSON.parse(contentJson), controller });
  const car = eventToCAR(SignedEvent, event);
  if (url) await new CeramicClient({ url }).postEventCAR(car);
  return { id: car.roots[0].toString(), streamId: getStreamID(car.roots[0]).toString(), controller: controller.parent, car: carToString(car) };
}

// The same, but its content swapped for ALTERED after signing: the envelope
// still carries the first content's signature.
async function alteredDocument(privateKey, modelText, contentJson, alteredJson, url) {
  const controller = await sessionDid(privateKey);
  const model = StreamID.fromString(modelText);
  const signed = await createInitEvent({ model, content: JSON.parse(contentJson), controller });
  const other = await createInitEvent({ model, content: JSON.parse(alteredJson), controller });
  const altered = { ...signed, jws: { ...signed.jws, payload: other.jws.payload, link: other.jws.link }, linkedBlock: other.linkedBlock };
  const car = eventToCAR(SignedEvent, altered);
  // A validating node refuses it: what it says is the answer.
  const refused = url ? await new CeramicClient({ url }).postEventCAR(car).then(() => undefined, (e) => e.message) : undefined;
  return { id: car.roots[0].toString(), streamId: getStreamID(car.roots[0]).toString(), refused };
}

// A kept session of the page's form (did-session's serialized session) for
// the Ethereum key KEY over RESOURCES, its capability issued 7 days before EXPIRES.
async function session(privateKey, expiresIso, ...resources) {
  const seed = new Uint8Array(32).fill(5);
  const key = await createDIDKey(seed);
  const issuedAt = new Date(new Date(expiresIso).getTime() - 7 * 864e5);
  const cacao = await sessionCacao(new Wallet(privateKey), key.id, issuedAt, resources);
  return { session: new DIDSession({ cacao, keySeed: seed, did: await createDIDCacao(key, cacao) }).serialize() };
}

async function address(privateKey) {
  return { address: new Wallet(privateKey).address };
}

async function read(url) {
  const client = new CeramicClient({ url });
  const events = [];
  let resumeAt = '0';
  for (;;) {
    const { data, error } = await client.api.GET('/feed/events', { params: { query: { resumeAt, limit: 2, includeData: 'full' } } });
    assert.equal(error, undefined);
    assert.ok(data.events.length <= 2);
    for (const e of data.events) {
      const car = carFromString(e.data);
      assert.equal(car.roots[0].toString(), e.id);
      let kind;
      try {
        eventFromString(SignedEvent, e.data);
        kind = 'signed';
      } catch {
        eventFromString(InitEventPayload, e.data);
        kind = 'unsigned';
      }
      events.push({ id: e.id, kind, car: carToString(car) });
    }
    if (data.events.length === 0) break;
    assert.notEqual(data.resumeToken, resumeAt);
    resumeAt = data.resumeToken;
  }
  const { resumeToken } = (await client.api.GET('/feed/resumeToken')).data;
  return { events, resumeToken, lastPageToken: resumeAt };
}

async function documents(url) {
  const verifier = new DID({ resolver: getResolver() });
  const found = [];
  for (const e of (await read(url)).events) {
    if (e.kind !== 'signed') continue;
    const event = eventFromString(SignedEvent, e.car);
    let payload;
    try {
      payload = await getSignedEventPayload(DocumentInitEventPayload, event);
    } catch {
      continue; // a model definition, not a document
    }
    const cacao = event.cacaoBlock ? await Cacao.fromBlockBytes(event.cacaoBlock) : undefined;
    let verified = true;
    try {
      await verifier.verifyJWS(event.jws, { issuer: payload.header.controllers[0], capability: cacao, disableTimecheck: true });
    } catch {
      verified = false;
    }
    found.push({
      id: e.id,
      streamId: getStreamID(carFromString(e.car).roots[0]).toString(),
      controller: payload.header.controllers[0],
      model: payload.header.model.toString(),
      content: payload.data,
      verified,
    });
  }
  return { documents: found };
}

const [mode, ...args] = process.argv.slice(2);
const run = { 'model-car': modelCar, write, 'signed-document': signedDocument, 'altered-document': alteredDocument, forgeries, session, address, read, documents }[mode];
if (!run) {
  console.error(
    'usage: ceramic-events.mjs model-car OUT NAME | write URL MODEL | signed-document KEY MODEL JSON [URL] | altered-document KEY MODEL JSON ALTERED [URL] | forgeries KEY MODEL OTHER_MODEL JSON | session KEY EXPIRES RESOURCE... | address KEY | read URL | documents URL',
  );
  process.exit(2);
}
console.log(JSON.stringify(await run(...args)));
