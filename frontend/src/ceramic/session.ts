// The catalogue session: the in-app wallet signs one Sign-In with Ethereum
// message that grants a fresh session key the right to write the catalogue's
// three models for 7 days. The session (key seed and capability) is kept in
// the page's storage, which the webview keeps across reloads and restarts,
// bound to the wallet's address: another address, an expired capability or
// a removed wallet ends it. The DID libraries load only when a session is
// made or restored.
import type { DIDSession } from 'did-session';
import type { DID } from 'dids';
import { CATALOGUE_MODELS, CHAIN_ID } from '../config';
import type { Eip1193Provider } from '../wallet-provider';

export const SESSION_STORAGE_KEY = 'quillmarsh.ceramic-session';
export const SESSION_SECONDS = 7 * 24 * 3600;

export const SESSION_EXPIRED = 'The Ceramic node says the catalogue session has expired: sign in again.';

/**
 * A write the node refused because the session's capability has expired by
 * the node's clock (the page's own may still count it valid): what was being
 * written is not at fault, and a new sign-in lets it through.
 */
export class SessionExpired extends Error {
  constructor() {
    super(SESSION_EXPIRED);
    this.name = 'SessionExpired';
  }
}

/** What a session may write: documents of the catalogue's models, nothing else. */
export function sessionResources(models: { release: string; edit: string; format: string } = CATALOGUE_MODELS): string[] {
  return [models.release, models.edit, models.format].map((id) => `ceramic://*?model=${id}`);
}

/** The DID a wallet address signs in as. */
export function accountDid(address: string): string {
  return `did:pkh:eip155:${CHAIN_ID}:${address.toLowerCase()}`;
}

export type SessionStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

interface Stored {
  address: string;
  session: string;
}

function readStored(storage: SessionStorage): Stored | null {
  let raw: string | null;
  try {
    raw = storage.getItem(SESSION_STORAGE_KEY);
  } catch {
    return null;
  }
  if (raw === null) return null;
  try {
    const v = JSON.parse(raw) as Partial<Stored>;
    if (typeof v.address === 'string' && typeof v.session === 'string') return { address: v.address, session: v.session };
  } catch {
    // Unreadable: dropped below like any other unusable session.
  }
  return null;
}

/** Whether a session is kept at all; cheap, so start-up can skip loading the DID code. */
export function hasStoredSession(storage: SessionStorage): boolean {
  try {
    return storage.getItem(SESSION_STORAGE_KEY) !== null;
  } catch {
    return false;
  }
}

export function forgetSession(storage: SessionStorage): void {
  try {
    storage.removeItem(SESSION_STORAGE_KEY);
  } catch {
    // Nothing kept that could be removed.
  }
}

/** A session usable now for this address: issued to it, not expired, and covering the models. */
function usable(session: DIDSession, address: string): boolean {
  return session.id.toLowerCase() === accountDid(address) && !session.isExpired && session.isAuthorized(sessionResources());
}

/**
 * Asks the wallet to sign the capability (one personal_sign through the
 * page's provider, so its confirmation gate applies) and keeps the session.
 */
export async function authorizeSession(provider: Eip1193Provider, address: string, storage: SessionStorage): Promise<DIDSession> {
  const [{ DIDSession }, { EthereumWebAuth }, { AccountId }] = await Promise.all([
    import('did-session'),
    import('@didtools/pkh-ethereum'),
    import('caip'),
  ]);
  // The chain is the page's own: asking the provider for it would cost a
  // round trip to a remote endpoint for a number the page already has.
  const account = new AccountId({ address: address.toLowerCase(), chainId: `eip155:${CHAIN_ID}` });
  const authMethod = await EthereumWebAuth.getAuthMethod(provider, account);
  const session = await DIDSession.authorize(authMethod, { resources: sessionResources(), expiresInSecs: SESSION_SECONDS });
  if (!usable(session, address)) throw new Error('The wallet signed a session for another account.');
  storage.setItem(SESSION_STORAGE_KEY, JSON.stringify({ address: address.toLowerCase(), session: session.serialize() } satisfies Stored));
  return session;
}

/**
 * The kept session when it still holds for this wallet address; anything
 * else kept is dropped, so the person is asked to sign in again. A null
 * address means there is no wallet any more.
 */
export async function restoreSession(address: string | null, storage: SessionStorage): Promise<DIDSession | null> {
  const stored = readStored(storage);
  if (!stored || !address || stored.address !== address.toLowerCase()) {
    forgetSession(storage);
    return null;
  }
  const { DIDSession } = await import('did-session');
  let session: DIDSession;
  try {
    session = await DIDSession.fromSession(stored.session);
  } catch {
    forgetSession(storage);
    return null;
  }
  if (!usable(session, address)) {
    forgetSession(storage);
    return null;
  }
  return session;
}

// The page's one session, with the address it belongs to.
let current: { session: DIDSession; address: string } | null = null;

export function setCurrentSession(session: DIDSession | null, address?: string): void {
  current = session && address ? { session, address: address.toLowerCase() } : null;
}

/** The session's DID, ready to sign, while the session holds for this address; else null. */
export function sessionDid(address: string): DID | null {
  if (!current || current.address !== address.toLowerCase() || current.session.isExpired) return null;
  return current.session.did;
}

/** Seconds the current session has left; 0 without one. */
export function sessionSecondsLeft(): number {
  return current && !current.session.isExpired ? current.session.expireInSecs : 0;
}

export function currentSessionAddress(): string | null {
  return current?.address ?? null;
}
