// Catalogue events made the way a signed-in page makes them, with the field's
// own libraries: an Ethereum wallet signs a Sign-In with Ethereum message
// that empowers a did:key session key, which signs each document as a
// model instance's init event, written out as a CAR in multibase text as the
// node's feed carries it. Forgeries are made from the same parts.
import { carFromString, InitEventPayload, signedEventToCAR, type SignedEvent } from '@ceramic-sdk/events';
import { StreamID } from '@ceramic-sdk/identifiers';
import { getStreamID } from '@ceramic-sdk/model-instance-protocol';
import { Cacao, CacaoBlock, SiweMessage } from '@didtools/cacao';
import { DID } from 'dids';
import type { Wallet } from 'ethers';
import { Ed25519Provider } from 'key-did-provider-ed25519';
import { getResolver } from 'key-did-resolver';
import { buildReleaseDocument } from '../lib/release-document';
import { buildEditDocument, buildFormatDocument } from '../lib/release-edit';

export const CHAIN_ID = 42161;
export const controllerOf = (address: string) => `did:pkh:eip155:${CHAIN_ID}:${address}`;

/** A did:key session key from a fixed seed byte. */
export async function sessionKey(seedByte: number): Promise<DID> {
  const did = new DID({ provider: new Ed25519Provider(new Uint8Array(32).fill(seedByte)), resolver: getResolver() });
  await did.authenticate();
  return did;
}

export interface CapabilityOptions {
  /** The key the capability empowers (its did:key). */
  audience: string;
  issuedAt: Date;
  expiresAt: Date;
  resources?: string[];
  /** Signs the SIWE text instead of the issuer: for a capability forged in another's name. */
  signer?: Wallet;
}

/** The SIWE capability a wallet grants a session key. */
export async function capability(wallet: Wallet, o: CapabilityOptions): Promise<Cacao> {
  const siwe = new SiweMessage({
    domain: 'quillmarsh.desktop',
    address: wallet.address,
    statement: 'Give this application access to some of your data on Ceramic',
    uri: o.audience,
    version: '1',
    nonce: 'qmnonce123',
    issuedAt: o.issuedAt.toISOString(),
    expirationTime: o.expiresAt.toISOString(),
    chainId: String(CHAIN_ID),
    resources: o.resources ?? ['ceramic://*'],
  });
  siwe.signature = await (o.signer ?? wallet).signMessage(siwe.toMessage());
  return Cacao.fromSiweMessage(siwe);
}

export interface EventParts {
  key: DID;
  cap: Cacao | null;
  model: string;
  controller: string;
  data: Record<string, unknown>;
  unique?: Uint8Array;
}

/**
 * An init event signed by the session key under the capability, built from
 * its parts so that a test can make any of them wrong (the SDK's own signer
 * refuses an expired capability, which a forger need not use).
 */
export async function signInit(p: EventParts): Promise<SignedEvent> {
  const payload = InitEventPayload.encode({
    data: p.data,
    header: { controllers: [p.controller as never], model: StreamID.fromString(p.model), sep: 'model', unique: p.unique ?? new Uint8Array(12) },
  });
  const block = p.cap ? await CacaoBlock.fromCacao(p.cap) : null;
  const options = block ? { protected: { cap: `ipfs://${block.cid.toString()}` } } : {};
  const { jws, linkedBlock } = await p.key.createDagJWS(payload, options);
  return { jws, linkedBlock: new Uint8Array(linkedBlock), ...(block ? { cacaoBlock: block.bytes } : {}) } as SignedEvent;
}

/** The event as the feed answers it: its id and its CAR in multibase base64. */
export function feedEvent(e: SignedEvent): { id: string; data: string } {
  const car = signedEventToCAR(e);
  return { id: car.roots[0]!.toString(), data: car.toString('base64') };
}

let counter = 0;
/** A fresh `unique` header, so equal documents start different streams. */
export function unique(): Uint8Array {
  counter += 1;
  const u = new Uint8Array(12);
  new DataView(u.buffer).setUint32(0, counter);
  return u;
}

/**
 * A signed-in writer for whole scenarios: a week-long session of `wallet`
 * from `start`, writing uploads and edits of the given models as feed events.
 */
export async function writer(wallet: Wallet, seedByte: number, models: { release: string; edit: string; format: string }, start: Date) {
  const key = await sessionKey(seedByte);
  const cap = await capability(wallet, { audience: key.id, issuedAt: start, expiresAt: new Date(start.getTime() + 7 * 86400_000) });
  const controller = controllerOf(wallet.address);
  const sign = async (model: string, data: object) => feedEvent(await signInit({ key, cap, model, controller, data: data as Record<string, unknown>, unique: unique() }));
  return {
    async upload(album: string, at = start) {
      const doc = await buildReleaseDocument({ artist: 'Artist', album, format: 'FLAC', license: 'CC0 1.0', tags: [], cid: `bafy${album}`, manifest: `bafym${album}` }, wallet.address, at);
      return sign(models.release, doc);
    },
    async edit(release: string, tags: string[], at = start) {
      return sign(models.edit, buildEditDocument({ release, tags, tracklist: [], cover: null }, wallet.address, at));
    },
    async format(release: string, format: string, cid: string, at = start) {
      return sign(models.format, buildFormatDocument({ release, format, cid }, wallet.address, [format], at));
    },
  };
}

/** The stream id a feed event starts (its CAR root as a model instance). */
export function streamOf(e: { data: string }): string {
  return getStreamID(carFromString(e.data).roots[0]!).toString();
}
