// Album add by path: the album's key in the node's key map, the whole folder
// added to the local IPFS node and pinned, and its cover added and pinned.
// Staff direct upload: the whole folder sent to the gateway's catalog store.
import { messageOr } from './bridge';
import { CHAIN_ID, GATEWAY_AUTH_BASE, LOCAL_IPFS_API, STAFF_ADDRESSES } from './config';
import { albumRows, StepError, type AlbumFile, type Invoke } from './library-folder';
import { boundedText } from './lib/bounded-body';
import { generateReleaseKey } from './lib/release-encrypt';
import { pickCover } from './lib/release-files';

export const COVER_PIN_NAME = 'quillmarsh cover';
export const ALBUM_PIN_NAME = 'quillmarsh album';

export interface AlbumAdd {
  key: string;
  cid: string;
  files: AlbumFile[];
  cover: { name: string; cid: string } | null;
}

export type Http = (url: string, init?: RequestInit) => Promise<Response>;

function baseName(path: string): string {
  const parts = path.replace(/\/+$/, '').split('/');
  return parts[parts.length - 1] ?? '';
}

/** Pins a CID on the local node under a name. */
export async function pin(http: Http, cid: string, name: string): Promise<void> {
  const url = `${LOCAL_IPFS_API}/api/v0/pin/add?arg=${encodeURIComponent(cid)}&recursive=true&name=${encodeURIComponent(name)}`;
  const res = await http(url, { method: 'POST' });
  if (!res.ok) throw new StepError(`Could not pin ${cid}: HTTP ${res.status}`, nodeErrorText(await boundedText(res, 64 * 1024).catch(() => '')));
}

/** The node's error record says its failure in "Message"; a person never sees the record itself. */
export function nodeErrorText(body: string): string {
  const t = body.trim();
  if (!t.startsWith('{') && !t.startsWith('[')) return t;
  try {
    const m = (JSON.parse(t) as { Message?: unknown } | null)?.Message;
    return typeof m === 'string' ? m.trim() : '';
  } catch {
    return '';
  }
}

async function addPath(invoke: Invoke, args: Record<string, unknown>): Promise<string> {
  let answer: { cid?: unknown } | null;
  try {
    answer = await invoke<{ cid?: unknown } | null>('kubo_add_path', args);
  } catch (e) {
    throw new StepError('Could not add the album to local IPFS.', messageOr(e, ''));
  }
  const cid = answer && typeof answer.cid === 'string' ? answer.cid.trim() : '';
  if (cid === '') throw new StepError('ipfs add returned no CID.');
  return cid;
}

export async function addAlbumByPath(
  invoke: Invoke,
  http: Http,
  desktop: boolean,
  path: string,
  phase: (text: string) => void = () => {},
): Promise<AlbumAdd> {
  if (!desktop) throw new StepError('Path-based album add requires the desktop app.');
  phase('Writing the album key…');
  let key = generateReleaseKey();
  try {
    const answer = await invoke<unknown>('write_ctr_keymap_entry', { albumDir: baseName(path), keyHex: key });
    // The node may already hold a key for this album: that one stays in force.
    if (typeof answer === 'string' && /^[0-9a-fA-F]{64}$/.test(answer)) key = answer.toLowerCase();
  } catch (e) {
    throw new StepError('Could not write the album key.', messageOr(e, ''));
  }
  phase('Adding the album to local IPFS…');
  const cid = await addPath(invoke, { path });
  phase('Listing album files…');
  let files: AlbumFile[] | null;
  try {
    files = albumRows(await invoke<unknown>('list_picked_directory', { dir: path }));
  } catch (e) {
    throw new StepError('Could not list files in the selected folder.', messageOr(e, ''));
  }
  if (!files) throw new StepError('Could not list files in the selected folder.');
  phase('Pinning the album…');
  await pin(http, cid, ALBUM_PIN_NAME);
  const coverRow = pickCover(files);
  let cover: AlbumAdd['cover'] = null;
  if (coverRow) {
    phase('Adding the cover…');
    const coverCid = await addPath(invoke, { path: `${path.replace(/\/+$/, '')}/${coverRow.relativePath}`, nocopy: false });
    await pin(http, coverCid, COVER_PIN_NAME);
    cover = { name: coverRow.relativePath, cid: coverCid };
  }
  return { key, cid, files, cover };
}

export const STAFF_UPLOAD_URL = `${GATEWAY_AUTH_BASE}/staff-nocopy-upload`;
export const STAFF_ONLY = 'Staff upload needs an unlocked staff wallet.';

/** Whether an address is one of the compiled-in staff addresses. */
export function isStaff(address: string | null | undefined, staff: readonly string[] = STAFF_ADDRESSES): boolean {
  if (!address) return false;
  const a = address.trim().toLowerCase();
  return /^0x[0-9a-f]{40}$/.test(a) && staff.some((s) => s.trim().toLowerCase() === a);
}

/** The statement a staff wallet signs for one upload; the gateway checks the signer against its staff list. */
export function staffAuthMessage(address: string, dirName: string, now: Date): string {
  return ['Quillmarsh staff upload', `Address: ${address}`, `Album folder: ${dirName}`, `Chain ID: ${CHAIN_ID}`, `Issued At: ${now.toISOString()}`].join('\n');
}

export interface StaffUploadResult {
  cid: string;
  coverCid: string | null;
  fileSize: number;
  key: string | null;
  digests: Record<string, string> | null;
  albumDir: string | null;
  chunkManifestCid: string | null;
}

export interface StaffUpload {
  path: string;
  pinName?: string;
  cover?: { bytes: Uint8Array; type: string } | null;
}

export interface StaffDeps {
  invoke: Invoke;
  desktop: boolean;
  wallet: { unlocked: boolean; address: string | null } | null;
  /** personal_sign through the wallet's provider. */
  sign(message: string, address: string): Promise<unknown>;
  staff?: readonly string[];
  now?: () => Date;
}

const COVER_EXT: Record<string, string> = { 'image/jpeg': 'jpg', 'image/png': 'png', 'image/webp': 'webp', 'image/gif': 'gif' };

export async function staffUploadAlbum(deps: StaffDeps, up: StaffUpload, phase: (text: string) => void = () => {}): Promise<StaffUploadResult> {
  if (!deps.desktop) throw new StepError('Staff upload requires the desktop app.');
  const address = deps.wallet?.unlocked ? deps.wallet.address : null;
  if (!address || !isStaff(address, deps.staff)) throw new StepError(STAFF_ONLY);
  const dirName = baseName(up.path);
  const message = staffAuthMessage(address, dirName, (deps.now ?? (() => new Date()))());
  phase('Signing the staff upload…');
  let signature: unknown;
  try {
    signature = await deps.sign(message, address);
  } catch (e) {
    throw new StepError('Could not sign the staff upload.', messageOr(e, ''));
  }
  if (typeof signature !== 'string' || signature === '') throw new StepError('Could not sign the staff upload.');
  const staffAuth = JSON.stringify({ address, message, signature });
  const cover = up.cover && up.cover.bytes.length > 0 ? up.cover : null;
  phase('Uploading the album to the catalog store…');
  let answer: Partial<StaffUploadResult> | null;
  try {
    answer = await deps.invoke<Partial<StaffUploadResult> | null>('staff_nocopy_upload_dir', {
      path: up.path,
      dirName,
      pinName: up.pinName?.trim() ? up.pinName.trim() : null,
      url: STAFF_UPLOAD_URL,
      staffAuth,
      cover: cover ? Array.from(cover.bytes) : null,
      coverName: cover ? `cover.${COVER_EXT[cover.type] ?? 'jpg'}` : null,
    });
  } catch (e) {
    throw new StepError('Could not upload the album to the catalog store.', messageOr(e, ''));
  }
  const cid = typeof answer?.cid === 'string' ? answer.cid.trim() : '';
  if (cid === '') throw new StepError('Catalog nocopy upload returned no CID.');
  return { ...(answer as StaffUploadResult), cid };
}
