// Release downloads on the desktop: file by file into a picked folder, or as
// one archive through a save dialog, with progress and abort.
import { messageOr } from './bridge';
import { pickedPath, StepError, type Invoke } from './library-folder';
import { invalidReleasePath, partFileOf, releaseFolderName } from './lib/release-files';
import { sizeText } from './lib/size-text';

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
  /** The folder the files went to: the picked folder and the release's own folder in it. */
  folder: string;
  /** Stopped by the person before every file was saved. */
  stopped: boolean;
}

export interface DownloadProgress {
  /** Files finished (written or skipped). */
  files: number;
  /** Bytes of the finished files and of the current file's part so far. */
  bytes: number;
  totalFiles: number;
  totalBytes: number;
  /** The file being saved now; null once all are done. */
  current: string | null;
}

export interface FolderDownloadRequest {
  suggestedName: string;
  rootCid: string;
  releaseKey: string | null;
  /** The release's content hash: the written folder is recorded for preview hosting. */
  contentHash?: string | null;
  listFiles(): Promise<ReleaseFile[]>;
  progress?(p: DownloadProgress): void;
  /** Asked before each file: true stops the download there (the file being saved finishes first). */
  stopRequested?(): boolean;
}

export const PICK_DOWNLOAD_TITLE = 'Choose where to save the release';

const countOf = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);

/** How often the release's folder is listed while one file is saved. */
export const PART_POLL_MS = 1000;

/**
 * Follows the part files the native side writes while it saves, by listing
 * the release's folder: the save itself reports nothing until it ends. One
 * listing at a time for the whole download, and a listing that fails, or
 * answers after its file ended, changes nothing.
 */
function partFileWatcher(invoke: Invoke, dir: string) {
  let asking = false;
  return (part: string, expected: number, grew: (bytes: number) => void): (() => void) => {
    let ended = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let shown = 0;
    const tick = () => {
      timer = undefined;
      if (ended) return;
      // A slow listing of an earlier file still runs: wait for the next tick.
      if (asking) return schedule();
      asking = true;
      invoke<unknown>('list_picked_directory', { dir })
        .then((rows) => {
          if (ended || !Array.isArray(rows)) return;
          const row = rows.find((r) => typeof r === 'object' && r !== null && (r as { relativePath?: unknown }).relativePath === part);
          const size = countOf((row as { size?: unknown } | undefined)?.size);
          // A part file from an earlier run, or one restarted from zero,
          // never moves the shown bytes back.
          const now = Math.min(size ?? 0, expected);
          if (now <= shown) return;
          shown = now;
          grew(now);
        })
        .catch(() => {})
        .finally(() => {
          asking = false;
          schedule();
        });
    };
    const schedule = () => {
      if (!ended && timer === undefined) timer = setTimeout(tick, PART_POLL_MS);
    };
    schedule();
    return () => {
      ended = true;
      clearTimeout(timer);
    };
  };
}

export async function downloadReleaseToFolder(
  invoke: Invoke,
  desktop: boolean,
  req: FolderDownloadRequest,
): Promise<DownloadResult | null> {
  if (!desktop) throw new StepError('Folder downloads require the desktop app.');
  // The release is listed before a folder is asked for: a release that cannot
  // be read fails before the person has chosen anything.
  const files = await req.listFiles();
  for (const f of files) if (invalidReleasePath(f.path)) throw new StepError(`Invalid release path: ${f.path}`);
  if (files.length === 0) throw new StepError('No files found under this release CID.');
  // The picker starts in the library folder when there is one; without it
  // the picker's own start stands.
  const root = await invoke<unknown>('get_library_root').catch(() => null);
  let answer: unknown;
  try {
    answer = await invoke<unknown>(
      'pick_directory',
      typeof root === 'string' && root !== '' ? { title: PICK_DOWNLOAD_TITLE, directory: root } : {},
    );
  } catch (e) {
    throw new StepError(messageOr(e, 'Could not open the folder picker.'));
  }
  const dest = pickedPath(answer);
  if (dest === null) return null;
  const folder = releaseFolderName(req.suggestedName, req.rootCid);
  const result: DownloadResult = { written: 0, skipped: 0, total: files.length, folder: `${dest.replace(/\/+$/, '')}/${folder}`, stopped: false };
  const sizeOf = (f: ReleaseFile) => (Number.isFinite(f.size) && f.size > 0 ? f.size : 0);
  const totalBytes = files.reduce((n, f) => n + sizeOf(f), 0);
  let bytes = 0;
  const report = (current: string | null, partBytes = 0) =>
    req.progress?.({ files: result.written + result.skipped, bytes: bytes + partBytes, totalFiles: files.length, totalBytes, current });
  const watchPart = partFileWatcher(invoke, result.folder);
  for (const f of files) {
    if (req.stopRequested?.()) {
      result.stopped = true;
      break;
    }
    report(f.path);
    const args: Record<string, unknown> = {
      destDir: dest,
      relativePath: `${folder}/${f.path}`,
      url: f.url,
      expectedSize: f.size,
      decryptKey: req.releaseKey,
      decryptRelativePath: f.path,
    };
    if (f.pathBytes) args.decryptRelativePathBytes = f.pathBytes;
    // A file of unknown size is not in the total: its part is not shown either.
    const part = sizeOf(f) > 0 ? partFileOf(f.path) : null;
    const unwatch = part === null ? () => {} : watchPart(part, sizeOf(f), (partBytes) => report(f.path, partBytes));
    let answer: { skipped?: boolean } | null;
    try {
      answer = await invoke<{ skipped?: boolean } | null>('save_url_to_file', args);
    } catch (e) {
      const why = messageOr(e, '');
      throw new StepError(
        `Could not save ${f.path}${why === '' ? '' : ` (${why})`}. ${result.written + result.skipped} of ${files.length} files are in ${result.folder}; ` +
          'download again to continue: files already there are skipped.',
      );
    } finally {
      unwatch();
    }
    if (answer && answer.skipped === true) result.skipped++;
    else result.written++;
    bytes += sizeOf(f);
  }
  report(null);
  if (req.contentHash && !result.stopped) {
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

/** The status line while a folder download runs. */
export function downloadProgressText(p: DownloadProgress): string {
  const moved = `${sizeText(p.bytes)} of ${sizeText(p.totalBytes)}`;
  if (p.current === null) return `Downloaded ${p.files} of ${p.totalFiles} files, ${moved}.`;
  return `Downloading file ${p.files + 1} of ${p.totalFiles} (${p.current}): ${moved} done…`;
}

/** The status line when a folder download has ended: what was saved, where, and why files were skipped. */
export function downloadResultText(r: DownloadResult): string {
  const counts = r.stopped
    ? `Stopped after ${r.written + r.skipped} of ${r.total} files: written ${r.written}, skipped ${r.skipped}.`
    : `Written ${r.written}, skipped ${r.skipped}, of ${r.total}.`;
  const parts = [counts, `The files are in ${r.folder}.`];
  if (r.skipped > 0) parts.push(`Skipped files were already there with the same size.`);
  if (r.stopped) parts.push('Download again to finish: files already there are skipped.');
  return parts.join(' ');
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

export const ARCHIVE_ADVICE = 'The release did not arrive whole from the IPFS node: check that IPFS is live in the footer, then save again.';

/** What a failed archive save shows: what failed, the reason given, and what to do. */
export function archiveFailureText(e: unknown): string {
  if (e instanceof StepError) return e.message;
  const why = messageOr(e, '');
  return `The archive could not be saved${why === '' ? '.' : ` (${why}).`} ${ARCHIVE_ADVICE}`;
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
