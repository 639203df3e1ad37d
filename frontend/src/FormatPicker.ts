// Album add by path: the album's key in the node's key map, the whole folder
// added to the local IPFS node and pinned, and its cover added and pinned.
import { messageOr } from './bridge';
import { LOCAL_IPFS_API } from './config';
import { albumRows, StepError, type AlbumFile, type Invoke } from './library-folder';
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

async function pin(http: Http, cid: string, name: string): Promise<void> {
  const url = `${LOCAL_IPFS_API}/api/v0/pin/add?arg=${encodeURIComponent(cid)}&recursive=true&name=${encodeURIComponent(name)}`;
  const res = await http(url, { method: 'POST' });
  if (!res.ok) throw new StepError(`Could not pin ${cid}: HTTP ${res.status}`, nodeErrorText(await res.text().catch(() => '')));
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
