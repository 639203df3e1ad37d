// Catalogue documents as a Ceramic node's feed gives them: each event a CAR,
// signed with a JWS by a session key that the wallet empowered through a
// Sign-In with Ethereum capability. A document counts only when the event is
// an instance of one of the catalogue's models, its content passes that
// model's JSON schema as the node validates it and the same rules the page
// writes by, and its signature and capability hold. Anything else in the
// feed (other models, time events, forgeries) is passed over.
import { eventFromCAR, InitEventPayload, SignedEvent } from '@ceramic-sdk/events';
import { getStreamID } from '@ceramic-sdk/model-instance-protocol';
import { assertSigned, Cacao, verifyTimeChecks, type Verifiers } from '@didtools/cacao';
import { verifyEIP191Signature } from '@didtools/pkh-ethereum';
import * as dagCbor from '@ipld/dag-cbor';
import { CARFactory } from 'cartonne';
import { decode } from 'codeco';
import * as dagJose from 'dag-jose';
import { DID } from 'dids';
import { getResolver } from 'key-did-resolver';
import { bases } from 'multiformats/basics';
import * as Block from 'multiformats/block';
import { CID } from 'multiformats/cid';
import { sha256 } from 'multiformats/hashes/sha2';
import { sha256 as syncSha256 } from 'multihashes-sync/sha2';
import * as schemas from 'virtual:model-validators';
import { engineEd25519 } from './ed25519';
import type { Release } from '../catalogue';
import { CHAIN_ID } from '../config';
import { checkReleaseContent, type ReleaseDocument } from '../lib/release-document';
import { amendmentsFor, applyFound, checkEditContent, checkFormatContent, type EditDocument, type FormatDocument } from '../lib/release-edit';

export type ModelKind = 'release' | 'edit' | 'format';
export type CatalogueModels = Record<ModelKind, string>;

/** One document that passed every check, by the stream it starts. */
export type CatalogueEntry =
  | { kind: 'release'; id: string; controller: string; doc: ReleaseDocument }
  | { kind: 'edit'; id: string; controller: string; doc: EditDocument }
  | { kind: 'format'; id: string; controller: string; doc: FormatDocument };

export type ReadResult = { ok: true; entry: CatalogueEntry } | { ok: false; why: string };

// A document is a few hundred bytes and a capability about one kilobyte; the
// caps leave room for long tag lists and stop a hostile node from making the
// reader decode megabytes per event.
export const MAX_CAR_BYTES = 48 * 1024;
export const MAX_EVENT_TEXT = Math.ceil(MAX_CAR_BYTES / 3) * 4 + 1;
export const MAX_CAR_BLOCKS = 3;
/** Documents are flat objects with lists of text: anything deeper is not one. */
export const MAX_DEPTH = 4;
/** How far a document's own time may lie ahead of the reader's clock (the capability's own skew). */
export const CLOCK_SKEW_SECONDS = 5 * 60;

const CONTROLLER = new RegExp(`^did:pkh:eip155:${CHAIN_ID}:(0x[0-9a-fA-F]{40})$`);

/** The state a reader keeps between events: the verifier and what it already knows holds. */
export interface Verifier {
  did: DID;
  verifiers: Verifiers;
  /** The signature verdict of each capability, by its CID: the same CID is the same bytes. */
  capabilities: Map<string, Promise<void>>;
  /** Capabilities read, by CID. */
  cacaos: Map<string, Cacao>;
  /** Session keys by the JWS's key id. */
  signers: Map<string, Promise<Signer>>;
}

/** A key id as it resolves: the DID it names, and its Ed25519 key when that is all it holds. */
interface Signer {
  id: string | undefined;
  ed25519: Uint8Array | null;
}

// Session keys and capabilities are few; a feed of throwaway ones must not grow these without end.
const MAX_REMEMBERED = 4096;

/**
 * A verifier for did:key session signatures and SIWE capabilities. A
 * wallet's capability signs many documents: its secp256k1 recovery runs once
 * per capability CID, while its time limits are checked for each document at
 * that document's own time.
 */
export function makeVerifier(): Verifier {
  return {
    did: new DID({ resolver: getResolver() }),
    verifiers: {
      eip191: async (cacao, opts) => {
        verifyTimeChecks(cacao, opts);
        verifyEIP191Signature(cacao, { ...opts, disableExpirationCheck: true });
      },
    },
    capabilities: new Map(),
    cacaos: new Map(),
    signers: new Map(),
  };
}

function remembered<T>(map: Map<string, Promise<T>>, key: string, make: () => Promise<T>): Promise<T> {
  let found = map.get(key);
  if (!found) {
    if (map.size >= MAX_REMEMBERED) map.clear();
    found = make();
    // A rejection is a verdict too; this keeps it from going unhandled while it waits in the map.
    found.catch(() => {});
    map.set(key, found);
  }
  return found;
}

async function signerOf(verifier: Verifier, kid: string): Promise<Signer> {
  const resolved = await verifier.did.resolve(kid);
  const methods = resolved.didDocument?.verificationMethod ?? [];
  const m = methods[0];
  const meta = resolved.didDocumentMetadata ?? {};
  const plain = methods.length === 1 && m?.type === 'Ed25519VerificationKey2018' && typeof m.publicKeyBase58 === 'string' && !meta.nextUpdate && !meta.updated;
  return { id: resolved.didDocument?.id, ed25519: plain ? bases.base58btc.baseDecode(m.publicKeyBase58!) : null };
}

/** The capability's own signature, whatever the time: the documents' times are checked one by one. */
function capabilitySigned(verifier: Verifier, cid: string, cacao: Cacao): Promise<void> {
  return remembered(verifier.capabilities, cid, async () => {
    assertSigned(cacao);
    if (cacao.s?.t !== 'eip191') throw new Error('Unsupported CACAO signature type, register the needed verifier');
    verifyEIP191Signature(cacao, { verifiers: verifier.verifiers, disableExpirationCheck: true, clockSkewSecs: Infinity });
  });
}

const COMPACT_JWS = /^([a-zA-Z0-9_-]+)\.([a-zA-Z0-9_-]+)\.([a-zA-Z0-9_-]+)$/;
const sameIssuer = (a: string, b: string) => a === b || (a.startsWith('did:pkh:eip155:') && a.toLowerCase() === b.toLowerCase());

/**
 * The JWS signed by a session key under the controller's capability, as the
 * DID library checks it, with an Ed25519 session key verified by the
 * engine's own crypto. Any other kind of key goes the library's own way.
 * Throws when it does not hold.
 */
async function checkSigned(jws: SignedEvent['jws'], alg: unknown, kid: string, controllerDid: string, cacao: Cacao, capCid: string, atTime: Date, verifier: Verifier): Promise<void> {
  const sig = jws.signatures[0]!;
  const parts = COMPACT_JWS.exec(`${sig.protected}.${jws.payload}.${sig.signature}`);
  if (!parts) throw new Error('invalid_argument: Incorrect format JWS');
  const signer = await remembered(verifier.signers, kid, () => signerOf(verifier, kid));
  if (!signer.ed25519 || (alg !== 'EdDSA' && alg !== 'Ed25519') || !sameIssuer(controllerDid, cacao.p.iss) || signer.id !== cacao.p.aud) {
    await verifier.did.verifyJWS(jws, { issuer: controllerDid, capability: cacao, atTime, verifiers: verifier.verifiers });
    return;
  }
  verifyTimeChecks(cacao, { atTime, verifiers: verifier.verifiers });
  await capabilitySigned(verifier, capCid, cacao);
  const { verify } = await engineEd25519();
  const signed = new TextEncoder().encode(`${parts[1]}.${parts[2]}`);
  if (!(await verify(signer.ed25519, signed, bases.base64url.baseDecode(parts[3]!)))) throw new Error('invalid_signature: Signature invalid for JWT');
}

// The SDK's own reader takes each block's CID on trust; this one checks every
// block against its CID, so an event cannot claim another event's id.
const cars = new CARFactory();
cars.codecs.add(dagJose);
cars.hashers.add(syncSha256);
const SHA2_256 = 0x12;

function depth(v: unknown, level = 0): number {
  if (level > MAX_DEPTH) return level;
  if (Array.isArray(v)) return v.reduce<number>((m, x) => Math.max(m, depth(x, level + 1)), level + 1);
  if (typeof v === 'object' && v !== null) return Object.values(v).reduce<number>((m, x) => Math.max(m, depth(x, level + 1)), level + 1);
  return level;
}

function base64urlJSON(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(new TextDecoder().decode(bases.base64url.baseDecode(text)));
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function multibaseBytes(text: string): Uint8Array {
  const base = Object.values(bases).find((b) => b.prefix === text[0]);
  if (!base) throw new Error('not multibase');
  return base.decode(text);
}

/** Whether the capability reaches documents of this model. */
export function coversModel(resources: unknown, model: string): boolean {
  return Array.isArray(resources) && resources.some((r) => r === 'ceramic://*' || r === `ceramic://*?model=${model}`);
}

/** The document's own time, which its capability must have been valid at. */
function claimedTime(entry: CatalogueEntry): number {
  return entry.kind === 'edit' ? entry.doc.editedAt : entry.doc.submittedAt;
}

/** The document's content by its model's rules, written by the event's controller. */
async function content(kind: ModelKind, data: unknown, id: string, controller: string): Promise<ReadResult> {
  const same = (a: string) => a.toLowerCase() === controller;
  if (kind === 'release') {
    const r = await checkReleaseContent(data);
    if (!r.ok) return r;
    if (!same(r.doc.uploader)) return { ok: false, why: 'uploader is not the controller' };
    return { ok: true, entry: { kind, id, controller, doc: r.doc } };
  }
  if (kind === 'edit') {
    const r = checkEditContent(data);
    if (!r.ok) return r;
    if (!same(r.doc.editor)) return { ok: false, why: 'editor is not the controller' };
    return { ok: true, entry: { kind, id, controller, doc: r.doc } };
  }
  const r = checkFormatContent(data);
  if (!r.ok) return r;
  if (!same(r.doc.uploader)) return { ok: false, why: 'uploader is not the controller' };
  return { ok: true, entry: { kind, id, controller, doc: r.doc } };
}

/**
 * One feed event checked whole. `data` is the event's CAR as multibase text.
 * `now` is the reader's clock, which no document's time may lie ahead of.
 */
export async function readEvent(event: unknown, models: CatalogueModels, verifier: Verifier, now: Date): Promise<ReadResult> {
  const data = (typeof event === 'object' && event !== null ? (event as { data?: unknown }).data : undefined);
  if (typeof data !== 'string' || data === '') return { ok: false, why: 'no data' };
  if (data.length > MAX_EVENT_TEXT) return { ok: false, why: 'too large' };
  try {
    const bytes = multibaseBytes(data);
    if (bytes.length > MAX_CAR_BYTES) return { ok: false, why: 'too large' };
    const car = cars.fromBytes(bytes, { verify: true });
    if (car.roots.length !== 1 || car.roots[0]!.multihash.code !== SHA2_256 || car.blocks.size > MAX_CAR_BLOCKS) {
      return { ok: false, why: 'not one event' };
    }
    const signed = eventFromCAR(InitEventPayload, car);
    if (!SignedEvent.is(signed) || signed.jws.signatures.length !== 1) return { ok: false, why: 'not signed once' };
    // The payload block was checked against its CID with the CAR's other blocks: decoded here without hashing it again.
    const payload = decode(InitEventPayload, dagCbor.decode(signed.linkedBlock));
    const { header } = payload;
    if (header.sep !== 'model') return { ok: false, why: 'not a model instance' };
    const model = header.model.toString();
    const kind = (Object.keys(models) as ModelKind[]).find((k) => models[k] === model);
    if (!kind) return { ok: false, why: 'another model' };
    if (depth(payload.data) > MAX_DEPTH) return { ok: false, why: 'too deep' };
    const validate = schemas[kind];
    if (!validate(payload.data)) {
      const first = validate.errors?.[0];
      return { ok: false, why: `against the model's schema: ${first?.instancePath || '/'} ${first?.message ?? ''}`.trimEnd() };
    }
    const controllerDid = header.controllers[0];
    const address = CONTROLLER.exec(controllerDid)?.[1];
    if (!address) return { ok: false, why: 'controller is not a wallet on our chain' };

    // The capability: the block the JWS names, issued by the controller to the key that signed.
    const protectedHeader = base64urlJSON(signed.jws.signatures[0]?.protected ?? '');
    const cap = typeof protectedHeader?.cap === 'string' ? protectedHeader.cap : '';
    const kid = typeof protectedHeader?.kid === 'string' ? protectedHeader.kid : '';
    if (!cap.startsWith('ipfs://') || !signed.cacaoBlock) return { ok: false, why: 'no capability' };
    const capCid = CID.parse(cap.slice('ipfs://'.length));
    // The CAR was read with every block checked against its CID: a capability seen before is these same bytes.
    const capKey = capCid.toString();
    let cacao = verifier.cacaos.get(capKey);
    if (!cacao) {
      const block = await Block.create({ bytes: signed.cacaoBlock, cid: capCid, codec: dagCbor, hasher: sha256 });
      cacao = block.value as Cacao;
      if (verifier.cacaos.size >= MAX_REMEMBERED) verifier.cacaos.clear();
      verifier.cacaos.set(capKey, cacao);
    }
    if (typeof cacao?.p?.iss !== 'string' || cacao.p.iss.toLowerCase() !== controllerDid.toLowerCase()) {
      return { ok: false, why: 'capability of another address' };
    }
    if (kid.split('#')[0] !== cacao.p.aud) return { ok: false, why: 'signed by a key the capability does not name' };
    if (!coversModel(cacao.p.resources, model)) return { ok: false, why: 'capability does not cover the model' };

    const checked = await content(kind, payload.data, getStreamID(car.roots[0]!).toString(), address.toLowerCase());
    if (!checked.ok) return checked;
    const at = claimedTime(checked.entry);
    if (at > now.getTime() / 1000 + CLOCK_SKEW_SECONDS) return { ok: false, why: 'dated ahead of the clock' };
    await checkSigned(signed.jws, protectedHeader?.alg, kid, controllerDid, cacao, capKey, new Date(at * 1000), verifier);
    return checked;
  } catch (e) {
    return { ok: false, why: e instanceof Error ? e.message.slice(0, 200) : 'unreadable' };
  }
}

/** Adds checked entries to what is known, the first of each stream kept. */
export function addEntries(known: Map<string, CatalogueEntry>, entries: readonly CatalogueEntry[]): void {
  for (const e of entries) if (!known.has(e.id)) known.set(e.id, e);
}

/**
 * The releases of checked entries, with the edits and added formats of each
 * release's own controller applied (latest edit, latest folder per allowed
 * format name). Uploads are pending until moderation says otherwise.
 */
export function releasesOf(entries: Iterable<CatalogueEntry>, allowed: readonly string[]): Release[] {
  const releases: Release[] = [];
  const edits: EditDocument[] = [];
  const formats: FormatDocument[] = [];
  for (const e of entries) {
    if (e.kind === 'edit') edits.push(e.doc);
    else if (e.kind === 'format') formats.push(e.doc);
    else {
      const d = e.doc;
      releases.push({
        id: e.id,
        artist: d.artist,
        album: d.album,
        format: d.format,
        license: d.license,
        tags: d.tags,
        cid: d.cid,
        contentHash: d.contentHash.toLowerCase(),
        key: null,
        uploader: d.uploader,
        submittedAt: d.submittedAt,
        status: d.status,
      });
    }
  }
  return applyFound(releases, amendmentsFor(releases, edits, formats, allowed));
}
