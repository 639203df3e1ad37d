// Release downloads on the desktop: file by file into a picked folder, or as
// one archive through a save dialog, with progress and abort.
import { messageOr } from './bridge';
import { pickedPath, StepError, type Invoke } from './library-folder';
import { invalidReleasePath, releaseFolderName } from './lib/release-files';

export interface ReleaseFile {
  path: string;
  size: number;
  url: string;
  /** The stored name's bytes, when they are not the UTF-8 of `path`. */
  pathBytes?: number[];
}

export interface DownloadResult {
  written: number;
  skipped: number;
  total: number;
}

export interface FolderDownloadRequest {
  suggestedName: string;
  rootCid: string;
  releaseKey: string | null;
  /** The release's content hash: the written folder is recorded for preview hosting. */
  contentHash?: string | null;
  listFiles(): Promise<ReleaseFile[]>;
  progress?(done: number, total: number): void;
}

export async function downloadReleaseToFolder(
  invoke: Invoke,
  desktop: boolean,
  req: FolderDownloadRequest,
): Promise<DownloadResult | null> {
  if (!desktop) throw new StepError('Folder downloads require the desktop app.');
  let answer: unknown;
  try {
    answer = await invoke<unknown>('pick_directory');
  } catch (e) {
    throw new StepError(messageOr(e, 'Could not open the folder picker.'));
  }
  const dest = pickedPath(answer);
  if (dest === null) return null;
  const files = await req.listFiles();
  for (const f of files) if (invalidReleasePath(f.path)) throw new StepError(`Invalid release path: ${f.path}`);
  if (files.length === 0) throw new StepError('No files found under this release CID.');
  const folder = releaseFolderName(req.suggestedName, req.rootCid);
  const result: DownloadResult = { written: 0, skipped: 0, total: files.length };
  for (const f of files) {
    const args: Record<string, unknown> = {
      destDir: dest,
      relativePath: `${folder}/${f.path}`,
      url: f.url,
      expectedSize: f.size,
      decryptKey: req.releaseKey,
      decryptRelativePath: f.path,
    };
    if (f.pathBytes) args.decryptRelativePathBytes = f.pathBytes;
    const answer = await invoke<{ skipped?: boolean } | null>('save_url_to_file', args);
    if (answer && answer.skipped === true) result.skipped++;
    else result.written++;
    req.progress?.(result.written + result.skipped, result.total);
  }
  if (req.contentHash) {
    // The folder now holds the release: the preview host may serve it once
    // hosting is on. The download stands even when the record fails.
    try {
      await invoke('preview_map_record', { contentHash: req.contentHash, dir: dest, subdir: folder });
    } catch (e) {
      console.warn(`preview_map_record: ${messageOr(e, 'failed')}`);
    }
  }
  return result;
}

export interface ArchiveProgress {
  bytes: number;
  files: number;
}

export interface ArchiveRequest {
  fileName: string;
  url: string;
  rootDirName: string;
  fileKey: string | null;
  format: 'tar' | 'zip';
  progress?(p: ArchiveProgress): void;
  /** Resolves when the person aborts. */
  aborted?: Promise<void>;
}

export type Listen = <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;

const countOf = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);

/**
 * Follows one save's "archive-save-progress" events: those of other ids and
 * those without counts are dropped, and a late event never moves the shown
 * progress back.
 */
export function archiveProgressFollower(id: number, show: (p: ArchiveProgress) => void): (payload: unknown) => void {
  let shown: ArchiveProgress = { bytes: 0, files: 0 };
  return (payload) => {
    if (typeof payload !== 'object' || payload === null) return;
    const p = payload as Record<string, unknown>;
    const bytes = countOf(p.bytes);
    const files = countOf(p.files);
    if (p.id !== id || bytes === null || files === null) return;
    shown = { bytes: Math.max(shown.bytes, bytes), files: Math.max(shown.files, files) };
    show(shown);
  };
}

/** Saves a release as one archive; "Save cancelled." and "Download cancelled." end it early. */
export async function saveReleaseArchive(invoke: Invoke, listen: Listen, req: ArchiveRequest): Promise<unknown> {
  const target = await invoke<unknown>('archive_save_begin', { fileName: req.fileName });
  if (target === null || target === undefined) throw new StepError('Save cancelled.');
  const id = (target as { id?: unknown }).id;
  // Without an id there is no save to follow or to abort.
  if (typeof id !== 'number' || !Number.isFinite(id)) throw new StepError('The archive save could not be started.');
  let unlisten: (() => void) | null = null;
  try {
    unlisten = await listen<unknown>('archive-save-progress', archiveProgressFollower(id, (p) => req.progress?.(p)));
    const key = req.fileKey && req.fileKey.trim() !== '' ? req.fileKey : null;
    const download = invoke('archive_save_download', {
      id,
      url: req.url,
      rootDirName: req.rootDirName,
      fileKey: key,
      format: req.format,
    });
    if (!req.aborted) return await download;
    const ABORT = Symbol('abort');
    const first = await Promise.race([download, req.aborted.then(() => ABORT)]);
    if (first === ABORT) {
      invoke('archive_save_abort', { id }).catch(() => {});
      download.catch(() => {});
      throw new StepError('Download cancelled.');
    }
    return first;
  } finally {
    unlisten?.();
  }
}

export interface PinResult {
  cid: string;
  bytes: number;
  alreadyPinned: boolean;
}

/** Brings the whole release into the local node from the gateway, pinned under its name. */
export async function downloadAndPin(
  invoke: Invoke,
  desktop: boolean,
  gatewayOrigin: string,
  release: { cid: string; artist: string; album: string },
): Promise<PinResult> {
  if (!desktop) throw new StepError('Download and Pin requires the desktop app.');
  const name = `${release.artist} - ${release.album}`.slice(0, 200);
  const answer = await invoke<unknown>('kubo_import_gateway_car', {
    gatewayUrl: `${gatewayOrigin}/ipfs/${release.cid}`,
    cid: release.cid,
    pinName: name,
  });
  const a = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  return {
    cid: typeof a.cid === 'string' ? a.cid : release.cid,
    bytes: countOf(a.bytes) ?? 0,
    alreadyPinned: a.alreadyPinned === true,
  };
}
