// Writing to the catalogue: a document becomes the init event of a new model
// instance document, signed (DAG-JOSE) by the session's key under its
// capability, encoded as a CAR and posted to a Ceramic node's events API.
// The document's stream id comes from the event's CID, so it is known as
// soon as a node took the event. Loaded only when something is written.
import { carToString, signedEventToCAR, type SignedEvent } from '@ceramic-sdk/events';
import { CeramicClient } from '@ceramic-sdk/http-client';
import { StreamID } from '@ceramic-sdk/identifiers';
import { createInitEvent } from '@ceramic-sdk/model-instance-client';
import { getStreamID } from '@ceramic-sdk/model-instance-protocol';
import type { DID } from 'dids';
import { CatalogueRefused, CatalogueUnreachable } from '../catalogue';
import { CATALOGUE_MODELS } from '../config';
import { MAX_CONTENT_BYTES, type ModelKind } from './models';
import { SessionExpired } from './session';

export type Fetch = (url: string, init?: RequestInit) => Promise<Response>;

export class ContentTooLarge extends Error {
  constructor() {
    super('The document is too large to publish.');
    this.name = 'ContentTooLarge';
  }
}

/** The signed init event of a new document of one of the catalogue's models. */
export async function documentEvent(
  did: DID,
  kind: ModelKind,
  content: Record<string, unknown>,
  models: Record<ModelKind, string> = CATALOGUE_MODELS,
): Promise<SignedEvent> {
  if (new TextEncoder().encode(JSON.stringify(content)).length > MAX_CONTENT_BYTES) throw new ContentTooLarge();
  // Each document is a new instance: the SDK gives list documents a random
  // unique value, so two equal edits are still two documents.
  return createInitEvent({ model: StreamID.fromString(models[kind]), content, controller: did });
}

/** The event as the events API takes it: a multibase (base64) CAR, and the document's stream id. */
export function encodeDocumentEvent(event: SignedEvent): { data: string; streamId: string; eventId: string } {
  const car = signedEventToCAR(event);
  const root = car.roots[0];
  if (!root) throw new Error('The event has no root.');
  return { data: carToString(car), streamId: getStreamID(root).toString(), eventId: root.toString() };
}

/** The page's fetch behind the SDK client, which hands it a Request. */
function viaFetch(fetcher: Fetch) {
  return async (req: Request): Promise<Response> =>
    fetcher(req.url, { method: req.method, headers: Object.fromEntries(req.headers), body: req.method === 'GET' ? undefined : await req.text() });
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error.trim().slice(0, 200);
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message.trim().slice(0, 200) : '';
}

/**
 * What a node's refusal of a write means: a capability past its expiry asks
 * the person to sign in again; anything else is the node's own word.
 */
export function refusal(status: number, detail: string): Error {
  // A validating node says so in the 400's message; nothing else it refuses mentions expiry.
  if (status === 400 && /\bexpired\b/i.test(detail)) return new SessionExpired();
  return new CatalogueRefused(status, detail);
}

/**
 * Posts the event to the first node that answers: a node that cannot be
 * reached hands over to the next, one that refuses the event ends the write
 * (the others would refuse it too).
 */
export async function postDocumentEvent(endpoints: readonly string[], fetcher: Fetch, event: SignedEvent): Promise<{ id: string; event: string }> {
  const { data, streamId, eventId } = encodeDocumentEvent(event);
  let unreachable = 'no Ceramic endpoint';
  for (const url of new Set(endpoints)) {
    const client = new CeramicClient({ url, fetch: viaFetch(fetcher) });
    const answer = await client.api.POST('/events', { body: { data }, parseAs: 'text' }).catch((e: unknown) => {
      unreachable = e instanceof Error && e.message ? e.message : 'no answer';
      return null;
    });
    if (!answer) continue;
    // Any success counts: the real node answers 204, and the id is ours to compute.
    if (!answer.response.ok) throw refusal(answer.response.status, errorText(answer.error));
    return { id: streamId, event: eventId };
  }
  throw new CatalogueUnreachable(unreachable);
}

/** Signs and posts one document; answers the new document's stream id. */
export async function writeDocument(
  did: DID,
  kind: ModelKind,
  content: Record<string, unknown>,
  endpoints: readonly string[],
  fetcher: Fetch,
): Promise<{ id: string; event: string }> {
  return postDocumentEvent(endpoints, fetcher, await documentEvent(did, kind, content));
}
