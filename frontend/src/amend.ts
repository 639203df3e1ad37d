// Changing a release after its upload: an edit (tags, tracklist, cover) or a
// further format from another album folder. Each is written to the catalogue
// as a document of its own, signed by the catalogue session of the unlocked
// wallet; readers apply it only when the release's own uploader wrote it, so
// the page refuses early for anyone else.
import { messageOr } from './bridge';
import type { CatalogueClient, Release } from './catalogue';
import { SessionExpired } from './ceramic/session';
import { StepError, type AlbumFile, type Invoke } from './library-folder';
import { tagList } from './lib/release-document';
import { buildEditDocument, buildFormatDocument, trackList, type EditDocument, type FormatDocument } from './lib/release-edit';
import { isImageName, pickCover } from './lib/release-files';
import type { WalletStatus } from './store';

export const NEEDS_WALLET = 'Changing a release needs the in-app wallet: create or import one first (menu: Wallet).';
export const NEEDS_UNLOCK = 'Unlock the in-app wallet to sign this change (menu: Wallet).';
export const NO_SESSION = 'The catalogue session has ended: sign in again (menu: Sign in).';
export const NOT_UPLOADER = "Only the release's uploader can change it: unlock the wallet it was uploaded with.";
export const SIGN_FAILED = 'Could not sign the change.';
export const PUBLISH_FAILED = 'Could not publish the change to the catalogue.';
export const NO_FORMAT_LEFT = 'Every allowed format is already there.';
export const NO_IMAGE = 'That folder holds no image file (jpg, jpeg, png, webp, gif).';
export const EDITED = 'The release was edited.';
export const FORMAT_ADDED = 'Format added. CID:';

export interface AmendDeps {
  /** A fresh read of the wallet's state; null when it cannot be read. */
  walletStatus(): Promise<WalletStatus | null>;
  /** Whether a catalogue session holds for this address (it signs the change). */
  hasSession(address: string): boolean;
  catalogue: Pick<CatalogueClient, 'publish'>;
  now(): Date;
}

/** The unlocked wallet's address, when it is the release's uploader and its session holds. */
async function signer(deps: AmendDeps, release: Release): Promise<string> {
  const st = await deps.walletStatus();
  if (!st || !st.exists) throw new StepError(NEEDS_WALLET);
  if (!st.unlocked || !st.address) throw new StepError(NEEDS_UNLOCK);
  if (st.address.toLowerCase() !== release.uploader.trim().toLowerCase()) throw new StepError(NOT_UPLOADER);
  if (!deps.hasSession(st.address)) throw new StepError(NO_SESSION);
  return st.address;
}

async function publish(deps: AmendDeps, doc: EditDocument | FormatDocument): Promise<string> {
  try {
    return (await deps.catalogue.publish(doc)).id;
  } catch (e) {
    // Not a failure of the catalogue: the form asks for a new sign-in.
    if (e instanceof SessionExpired) throw e;
    throw new StepError(PUBLISH_FAILED, messageOr(e, 'no answer'));
  }
}

export interface EditFields {
  /** As typed: comma separated. */
  tags: string;
  /** As typed: one title a line. */
  tracklist: string;
  /** A CID, or empty for no cover. */
  cover: string;
}

export async function submitEdit(
  deps: AmendDeps,
  release: Release,
  fields: EditFields,
  phase: (text: string) => void = () => {},
): Promise<{ id: string; doc: EditDocument }> {
  const address = await signer(deps, release);
  let doc;
  try {
    doc = buildEditDocument({ release: release.id, tags: tagList(fields.tags), tracklist: trackList(fields.tracklist), cover: fields.cover }, address, deps.now());
  } catch (e) {
    throw new StepError(messageOr(e, SIGN_FAILED));
  }
  phase('Publishing to the catalogue…');
  return { id: await publish(deps, doc), doc };
}

/** The formats that may still be added: allowed ones the release does not have yet. */
export function formatsLeft(release: Release, allowed: readonly string[]): string[] {
  const held = new Set([release.format, ...(release.formats ?? []).map((f) => f.format)]);
  return allowed.filter((f) => !held.has(f));
}

export interface FormatDeps extends AmendDeps {
  /** The album folder added to the local node (FormatPicker's album add by path). */
  addAlbum(path: string, phase: (text: string) => void): Promise<{ cid: string }>;
}

export async function submitFormat(
  deps: FormatDeps,
  release: Release,
  format: string,
  folder: string,
  allowed: readonly string[],
  phase: (text: string) => void = () => {},
): Promise<{ cid: string; id: string; doc: FormatDocument }> {
  if (!formatsLeft(release, allowed).includes(format)) throw new StepError(`${format || 'That format'} cannot be added: choose one of the allowed formats the release does not have.`);
  // Checked before the album is added: without a signer the add is wasted work.
  const address = await signer(deps, release);
  const { cid } = await deps.addAlbum(folder, phase);
  let doc;
  try {
    doc = buildFormatDocument({ release: release.id, format, cid }, address, allowed, deps.now());
  } catch (e) {
    throw new StepError(messageOr(e, SIGN_FAILED));
  }
  phase('Publishing to the catalogue…');
  return { cid, id: await publish(deps, doc), doc };
}

/** The images of a picked folder, the likeliest cover first. */
export function coverChoices(files: AlbumFile[]): AlbumFile[] {
  const images = files.filter((f) => isImageName(f.relativePath));
  const best = pickCover(images);
  return best ? [best, ...images.filter((f) => f !== best)] : images;
}

export const COVER_ADD_FAILED = 'Could not add the cover to local IPFS.';

/**
 * A cover image from a picked folder added to the local node as a copy (its
 * folder may go away; the cover must not) and pinned; answers its CID.
 */
export async function addCoverImage(
  invoke: Invoke,
  pin: (cid: string, name: string) => Promise<void>,
  folder: string,
  image: AlbumFile,
  pinName: string,
): Promise<string> {
  let answer: { cid?: unknown } | null;
  try {
    answer = await invoke<{ cid?: unknown } | null>('kubo_add_path', { path: `${folder.replace(/\/+$/, '')}/${image.relativePath}`, nocopy: false });
  } catch (e) {
    throw new StepError(COVER_ADD_FAILED, messageOr(e, ''));
  }
  const cid = answer && typeof answer.cid === 'string' ? answer.cid.trim() : '';
  if (cid === '') throw new StepError(COVER_ADD_FAILED, 'ipfs add returned no CID.');
  await pin(cid, pinName);
  return cid;
}
