// The models' init events, made the same way every time: a fixed Ed25519 key
// signs them (Ed25519 signatures are deterministic), so the model stream ids
// that the page is built with never change unless a definition does.
// Development only: the page itself never imports this.
import { signedEventToCAR } from '@ceramic-sdk/events';
import { createInitEvent } from '@ceramic-sdk/model-client';
import { ModelDefinition, getModelStreamID } from '@ceramic-sdk/model-protocol';
import { DID } from 'dids';
import { Ed25519Provider } from 'key-did-provider-ed25519';
import { getResolver } from 'key-did-resolver';
import { MODEL_KINDS, MODEL_NAMES, modelDefinition, type ModelKind } from './models';

export interface ModelEvent {
  kind: ModelKind;
  name: string;
  /** The model's stream id. */
  id: string;
  /** The init event as a CAR file; its root is the event's CID. */
  car: Uint8Array;
}

export function seedBytes(hex: string): Uint8Array {
  if (!/^[0-9a-fA-F]{64}$/.test(hex)) throw new Error('The model seed must be 64 hex digits.');
  return Uint8Array.from(hex.match(/../g)!, (b) => parseInt(b, 16));
}

export async function modelEvents(seedHex: string): Promise<ModelEvent[]> {
  const did = new DID({ provider: new Ed25519Provider(seedBytes(seedHex)), resolver: getResolver() });
  await did.authenticate();
  const out: ModelEvent[] = [];
  for (const kind of MODEL_KINDS) {
    const definition = modelDefinition(kind);
    // The SDK's own check of a definition (its schema included) before it is signed.
    if (!ModelDefinition.is(definition)) throw new Error(`${MODEL_NAMES[kind]} is not a valid model definition.`);
    const event = await createInitEvent(did, definition);
    const car = signedEventToCAR(event);
    out.push({ kind, name: MODEL_NAMES[kind], id: getModelStreamID(car.roots[0]!).toString(), car: car.bytes });
  }
  return out;
}

/** The generated settings file's content: the model ids by kind. */
export function modelIdsJson(events: readonly ModelEvent[]): string {
  const ids = Object.fromEntries(events.map((e) => [e.kind, e.id]));
  return `${JSON.stringify(ids, null, 2)}\n`;
}
