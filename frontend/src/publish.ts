// "Submit release" after the form's own checks: the album added to the local
// IPFS node and its document written to the catalogue, signed by the
// catalogue session the wallet opened at sign-in. Each failure names the
// step that failed.
import { messageOr } from './bridge';
import type { CatalogueClient } from './catalogue';
import { StepError, type AlbumFile } from './library-folder';
import { buildReleaseDocument, chunkManifest, tagList, type ReleaseDocument } from './lib/release-document';
import { ARTIST_MAX, LICENSE_MAX } from './ceramic/models';
import { SessionExpired } from './ceramic/session';
import { MAX_TAG, MAX_TAGS } from './lib/release-edit';
import type { WalletStatus } from './store';

export const NOT_SIGNED_IN = 'Sign in before uploading a release.';
export const NO_WALLET = 'Create or import a wallet first (menu: Wallet).';
export const WALLET_LOCKED = 'The wallet is locked: unlock it first (menu: Wallet).';
export const NO_SESSION = 'The catalogue session has ended: sign in again (menu: Sign in).';
export const SIGN_FAILED = 'Could not sign the release.';
export const PUBLISH_FAILED = 'Could not publish the release to the catalogue.';
export const MANIFEST_FAILED = 'Could not add the release manifest to local IPFS.';
export const UPLOADED = 'Release uploaded successfully! CID:';

export interface SubmitDeps {
  signedIn(): boolean;
  /** A fresh read of the wallet's state; null when it cannot be read. */
  walletStatus(): Promise<WalletStatus | null>;
  /** Whether a catalogue session holds for this address (it signs the release). */
  hasSession(address: string): boolean;
  addAlbum(path: string, phase: (text: string) => void): Promise<{ cid: string; files: AlbumFile[] }>;
  /** kubo_add_chunk_manifest: the manifest pinned on the local node; its CID. */
  addManifest(manifestJson: string, pinName: string): Promise<string>;
  catalogue: Pick<CatalogueClient, 'publish'>;
  now(): Date;
}

export interface SubmitFields {
  artist: string;
  album: string;
  format: string;
  license: string;
  /** As typed: comma separated. */
  tags: string;
}

export interface Submitted {
  cid: string;
  id: string;
  doc: ReleaseDocument;
}

export async function submitRelease(
  deps: SubmitDeps,
  fields: SubmitFields,
  folder: string,
  phase: (text: string) => void = () => {},
): Promise<Submitted> {
  // Checked before the album is added: without a signer the add is wasted work.
  if (!deps.signedIn()) throw new StepError(NOT_SIGNED_IN);
  const st = await deps.walletStatus();
  if (!st || !st.exists) throw new StepError(NO_WALLET);
  if (!st.unlocked || !st.address) throw new StepError(WALLET_LOCKED);
  if (!deps.hasSession(st.address)) throw new StepError(NO_SESSION);
  // The release model's bounds, so the node does not refuse what was just added.
  if (fields.artist.trim().length > ARTIST_MAX || fields.album.trim().length > ARTIST_MAX) throw new StepError(`Artist and album names are at most ${ARTIST_MAX} characters.`);
  if (fields.license.trim().length > LICENSE_MAX) throw new StepError(`The licence is at most ${LICENSE_MAX} characters.`);
  if (fields.format.trim().length > MAX_TAG) throw new StepError(`The format name is at most ${MAX_TAG} characters.`);
  const tags = tagList(fields.tags);
  if (tags.length > MAX_TAGS) throw new StepError(`At most ${MAX_TAGS} tags.`);
  if (tags.some((t) => t.length > MAX_TAG)) throw new StepError(`A tag is longer than ${MAX_TAG} characters.`);

  const { cid, files } = await deps.addAlbum(folder, phase);

  phase('Adding the release manifest…');
  let manifest: string;
  try {
    manifest = (await deps.addManifest(chunkManifest(cid, files), `${fields.artist.trim()} - ${fields.album.trim()} manifest`)).trim();
  } catch (e) {
    throw new StepError(MANIFEST_FAILED, messageOr(e, ''));
  }
  if (manifest === '') throw new StepError(MANIFEST_FAILED, 'ipfs add returned no CID.');

  let doc;
  try {
    doc = await buildReleaseDocument({ ...fields, tags, cid, manifest }, st.address, deps.now());
  } catch (e) {
    throw new StepError(SIGN_FAILED, messageOr(e, ''));
  }

  phase('Publishing to the catalogue…');
  try {
    const { id } = await deps.catalogue.publish(doc);
    return { cid, id, doc };
  } catch (e) {
    // Not a failure of the catalogue: the form asks for a new sign-in.
    if (e instanceof SessionExpired) throw e;
    throw new StepError(PUBLISH_FAILED, messageOr(e, 'no answer'));
  }
}

/** What the form shows when the release is in the catalogue. */
export const uploadedText = (cid: string) => `${UPLOADED} ${cid}`;
