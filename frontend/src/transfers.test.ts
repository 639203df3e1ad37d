import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { StepError } from './library-folder';
import {
  ARCHIVE_ADVICE,
  archiveFailureText,
  downloadAndPin,
  downloadProgressText,
  downloadReleaseToFolder,
  downloadResultText,
  PART_POLL_MS,
  PICK_DOWNLOAD_TITLE,
  saveReleaseArchive,
  type DownloadProgress,
  type DownloadResult,
  type FolderDownloadRequest,
  type ReleaseFile,
} from './transfers';
import { fakeNative, type Answer } from './test/fake-native';

const files: ReleaseFile[] = [
  { path: '01 Intro.flac', size: 10, url: 'http://127.0.0.1:18080/ipfs/bafy/01%20Intro.flac' },
  { path: 'CD2/02.flac', size: 20, url: 'http://127.0.0.1:18080/ipfs/bafy/CD2/02.flac', pathBytes: [67, 68, 50, 47, 0xff] },
];

function download(
  answers: Record<string, Answer>,
  listing: ReleaseFile[] = files,
  key: string | null = 'ab'.repeat(32),
  contentHash?: string,
  extra: Partial<FolderDownloadRequest> = {},
) {
  const n = fakeNative({ get_library_root: { ok: '/lib' }, pick_directory: { ok: '/dest/' }, ...answers });
  const req: FolderDownloadRequest = { suggestedName: 'AC/DC: Live', rootCid: 'bafy', releaseKey: key, contentHash, listFiles: async () => listing, ...extra };
  return { n, run: () => downloadReleaseToFolder(n.invoke, true, req) };
}

describe('release download into a folder', () => {
  it('saves every file in listing order with the contract arguments and counts skipped answers', async () => {
    let i = 0;
    const d = download({ save_url_to_file: () => (i++ === 0 ? { skipped: true } : { skipped: false, path: '/dest/x' }) });
    expect(await d.run()).toEqual({ written: 1, skipped: 1, total: 2, folder: '/dest/AC_DC_ Live', stopped: false });
    expect(d.n.calls.slice(0, 2)).toEqual([
      { cmd: 'get_library_root', args: {} },
      { cmd: 'pick_directory', args: { title: PICK_DOWNLOAD_TITLE, directory: '/lib' } },
    ]);
    expect(d.n.calls.slice(2)).toEqual([
      { cmd: 'save_url_to_file', args: { destDir: '/dest/', relativePath: 'AC_DC_ Live/01 Intro.flac', url: files[0].url, expectedSize: 10, decryptKey: 'ab'.repeat(32), decryptRelativePath: '01 Intro.flac' } },
      { cmd: 'save_url_to_file', args: { destDir: '/dest/', relativePath: 'AC_DC_ Live/CD2/02.flac', url: files[1].url, expectedSize: 20, decryptKey: 'ab'.repeat(32), decryptRelativePath: 'CD2/02.flac', decryptRelativePathBytes: [67, 68, 50, 47, 0xff] } },
    ]);
  });
  it.each([
    ['no library folder', { ok: null }],
    ['an empty one', { ok: '' }],
    ['a failing read', { err: 'state poisoned' }],
  ] as [string, Answer][])('opens the picker where it would start anyway with %s', async (_n, root) => {
    const d = download({ get_library_root: root, save_url_to_file: { ok: null } });
    expect((await d.run())?.written).toBe(2);
    expect(d.n.calls[1]).toEqual({ cmd: 'pick_directory', args: {} });
  });
  it('reports files and bytes before and after each file', async () => {
    const seen: DownloadProgress[] = [];
    const d = download({ save_url_to_file: { ok: null } }, files, null, undefined, { progress: (p) => seen.push(p) });
    await d.run();
    expect(seen).toEqual([
      { files: 0, bytes: 0, totalFiles: 2, totalBytes: 30, current: '01 Intro.flac' },
      { files: 1, bytes: 10, totalFiles: 2, totalBytes: 30, current: 'CD2/02.flac' },
      { files: 2, bytes: 30, totalFiles: 2, totalBytes: 30, current: null },
    ]);
  });
  it('stops before the next file when asked, and records no preview folder for a part', async () => {
    let saved = 0;
    let stop = false;
    const d = download(
      { save_url_to_file: () => { saved++; stop = true; return { skipped: false }; } },
      files,
      null,
      `0x${'cd'.repeat(32)}`,
      { stopRequested: () => stop },
    );
    expect(await d.run()).toEqual({ written: 1, skipped: 0, total: 2, folder: '/dest/AC_DC_ Live', stopped: true });
    expect(saved).toBe(1);
    expect(d.n.names()).not.toContain('preview_map_record');
  });
  it('names the file that failed, where the others are, and how to go on', async () => {
    let i = 0;
    const d = download({ save_url_to_file: () => { if (i++ === 1) throw 'HTTP 504 from the gateway'; return { skipped: false }; } });
    await expect(d.run()).rejects.toThrow(
      'Could not save CD2/02.flac (HTTP 504 from the gateway). 1 of 2 files are in /dest/AC_DC_ Live; download again to continue: files already there are skipped.',
    );
  });
  it.each([
    ['recorded', { ok: null }],
    ['refused', { err: 'Album folder: No such file or directory' }],
  ] as [string, Answer][])('records the written release folder for preview hosting after the files (%s)', async (_n, answer) => {
    const hash = `0x${'cd'.repeat(32)}`;
    const d = download({ save_url_to_file: { ok: null }, preview_map_record: answer }, files, null, hash);
    // A refused record leaves the download as it was.
    expect(await d.run()).toMatchObject({ written: 2, skipped: 0, total: 2 });
    expect(d.n.names()).toEqual(['get_library_root', 'pick_directory', 'save_url_to_file', 'save_url_to_file', 'preview_map_record']);
    expect(d.n.calls[4].args).toEqual({ contentHash: hash, dir: '/dest/', subdir: 'AC_DC_ Live' });
  });
  it('sends a null key for a release in the clear', async () => {
    const d = download({ save_url_to_file: { ok: null } }, files.slice(0, 1), null);
    expect(await d.run()).toMatchObject({ written: 1, skipped: 0, total: 1 });
    expect(d.n.calls[2].args.decryptKey).toBeNull();
  });
  it.each([
    ['a path with ..', [{ ...files[0], path: 'a/../b' }], 'Invalid release path: a/../b'],
    ['a path with .', [{ ...files[0], path: './a' }], 'Invalid release path: ./a'],
    ['an empty listing', [], 'No files found under this release CID.'],
  ] as [string, ReleaseFile[], string][])('stops before asking for a folder on %s', async (_n, listing, message) => {
    const d = download({ save_url_to_file: { ok: null } }, listing);
    await expect(d.run()).rejects.toThrow(message);
    expect(d.n.names()).toEqual([]);
  });
  it('asks for no folder when the release cannot be listed', async () => {
    const n = fakeNative({ pick_directory: { ok: '/dest' } });
    const run = downloadReleaseToFolder(n.invoke, true, {
      suggestedName: 'A', rootCid: 'bafy', releaseKey: null,
      listFiles: async () => { throw new Error('Could not list the release: HTTP 500'); },
    });
    await expect(run).rejects.toThrow('Could not list the release: HTTP 500');
    expect(n.calls).toEqual([]);
  });
  it('ends quietly when no folder is picked, and refuses in a browser', async () => {
    expect(await download({ pick_directory: { ok: null } }).run()).toBeNull();
    const n = fakeNative({});
    await expect(downloadReleaseToFolder(n.invoke, false, { suggestedName: '', rootCid: '', releaseKey: null, listFiles: async () => [] })).rejects.toThrow(
      'Folder downloads require the desktop app.',
    );
    expect(n.calls).toEqual([]);
  });
});

// Saves that answer when the test says, and a folder listing the test sets.
function slowSaves() {
  const pending: (() => void)[] = [];
  let rows: unknown = [];
  const seen: [number, number, string | null][] = [];
  const d = download(
    {
      save_url_to_file: () => new Promise((resolve) => pending.push(() => resolve({ skipped: false }))),
      list_picked_directory: () => (typeof rows === 'function' ? rows() : rows),
    },
    [
      { path: 'Disc: 1/01 Intro.flac', size: 100, url: 'http://127.0.0.1:18080/ipfs/bafy/a' },
      { path: '.cover.jpg', size: 50, url: 'http://127.0.0.1:18080/ipfs/bafy/b' },
    ],
    null,
    undefined,
    { progress: (p) => seen.push([p.files, p.bytes, p.current]) },
  );
  const run = d.run();
  return {
    run,
    seen,
    listRows: (r: unknown) => { rows = r; },
    saves: () => d.n.names().filter((c) => c === 'save_url_to_file').length,
    lists: () => d.n.calls.filter((c) => c.cmd === 'list_picked_directory'),
    finishSave: async () => { pending.shift()!(); await vi.advanceTimersByTimeAsync(0); },
    tick: (n = 1) => vi.advanceTimersByTimeAsync(n * PART_POLL_MS),
  };
}

describe('bytes inside one file of a folder download', () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it('shows the current file\'s part as it grows, never back, capped, and no other file\'s part', async () => {
    const s = slowSaves();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.saves()).toBe(1);
    // A part of the next file left by an earlier run, and one of the same name in another folder.
    const stale = [{ relativePath: 'cover.jpg.part', size: 45 }, { relativePath: '01 Intro.flac.part', size: 99 }];
    s.listRows([...stale, { relativePath: 'Disc_ 1/01 Intro.flac.part', size: 30 }]);
    await s.tick();
    expect(s.lists()[0].args).toEqual({ dir: '/dest/AC_DC_ Live' });
    s.listRows([...stale, { relativePath: 'Disc_ 1/01 Intro.flac.part', size: 20 }]);
    await s.tick();
    s.listRows([...stale, { relativePath: 'Disc_ 1/01 Intro.flac.part', size: 150 }]);
    await s.tick();
    await s.finishSave();
    s.listRows([{ relativePath: 'cover.jpg.part', size: 45 }]);
    await s.tick();
    await s.finishSave();
    expect(await s.run).toMatchObject({ written: 2, skipped: 0, total: 2 });
    expect(s.seen).toEqual([
      [0, 0, 'Disc: 1/01 Intro.flac'],
      [0, 30, 'Disc: 1/01 Intro.flac'],
      [0, 100, 'Disc: 1/01 Intro.flac'],
      [1, 100, '.cover.jpg'],
      [1, 145, '.cover.jpg'],
      [2, 150, null],
    ]);
    // Polling ends with the last save.
    const asked = s.lists().length;
    await s.tick(5);
    expect(s.lists().length).toBe(asked);
  });

  it('goes on through a failing or slow listing, one listing at a time, and drops a late answer', async () => {
    const s = slowSaves();
    let answerSlow: (rows: unknown) => void = () => {};
    s.listRows(() => new Promise((resolve) => { answerSlow = resolve; }));
    await vi.advanceTimersByTimeAsync(0);
    await s.tick(3);
    expect(s.lists().length).toBe(1);
    await s.finishSave();
    expect(s.saves()).toBe(2);
    // The next file's listing waits for the slow one, whose answer, late, was about the first file.
    await s.tick();
    expect(s.lists().length).toBe(1);
    s.listRows(() => Promise.reject(new Error('No such file or directory')));
    answerSlow([{ relativePath: 'Disc_ 1/01 Intro.flac.part', size: 100 }, { relativePath: 'cover.jpg.part', size: 10 }]);
    await s.tick();
    expect(s.lists().length).toBe(2);
    s.listRows({ not: 'a list' });
    await s.tick();
    s.listRows([{ relativePath: 'cover.jpg.part', size: 20 }]);
    await s.tick();
    await s.finishSave();
    expect(await s.run).toMatchObject({ written: 2, total: 2 });
    expect(s.seen).toEqual([
      [0, 0, 'Disc: 1/01 Intro.flac'],
      [1, 100, '.cover.jpg'],
      [1, 120, '.cover.jpg'],
      [2, 150, null],
    ]);
  });
});

describe('folder download texts', () => {
  it.each([
    [{ files: 0, bytes: 0, totalFiles: 4, totalBytes: 3 * 1048576, current: '01 Intro.flac' }, 'Downloading file 1 of 4 (01 Intro.flac): 0 bytes of 3.0 MiB done…'],
    [{ files: 3, bytes: 2500, totalFiles: 4, totalBytes: 3 * 1048576, current: 'cover.jpg' }, 'Downloading file 4 of 4 (cover.jpg): 2.4 KiB of 3.0 MiB done…'],
    [{ files: 4, bytes: 3 * 1048576, totalFiles: 4, totalBytes: 3 * 1048576, current: null }, 'Downloaded 4 of 4 files, 3.0 MiB of 3.0 MiB.'],
  ] as [DownloadProgress, string][])('progress %#', (p, text) => {
    expect(downloadProgressText(p)).toBe(text);
  });
  it.each([
    [{ written: 3, skipped: 0, total: 3, folder: '/d/A - B', stopped: false }, 'Written 3, skipped 0, of 3. The files are in /d/A - B.'],
    [{ written: 1, skipped: 2, total: 3, folder: '/d/A - B', stopped: false }, 'Written 1, skipped 2, of 3. The files are in /d/A - B. Skipped files were already there with the same size.'],
    [{ written: 1, skipped: 1, total: 4, folder: '/d/A', stopped: true }, 'Stopped after 2 of 4 files: written 1, skipped 1. The files are in /d/A. Skipped files were already there with the same size. Download again to finish: files already there are skipped.'],
  ] as [DownloadResult, string][])('result %#', (r, text) => {
    expect(downloadResultText(r)).toBe(text);
  });
  it.each([
    ['a native failure', 'unexpected end of archive', `The archive could not be saved (unexpected end of archive). ${ARCHIVE_ADVICE}`],
    ['one without text', '', `The archive could not be saved. ${ARCHIVE_ADVICE}`],
    ['a cancel of the page', new StepError('Save cancelled.'), 'Save cancelled.'],
  ] as [string, unknown, string][])('archive failure: %s', (_n, e, text) => {
    expect(archiveFailureText(e)).toBe(text);
  });
});

function fakeEvents() {
  const handlers = new Set<(p: unknown) => void>();
  let removed = 0;
  const listen = async <T>(event: string, h: (p: T) => void) => {
    expect(event).toBe('archive-save-progress');
    const f = h as (p: unknown) => void;
    handlers.add(f);
    return () => {
      handlers.delete(f);
      removed++;
    };
  };
  return { listen, emit: (p: unknown) => handlers.forEach((h) => h(p)), removed: () => removed, count: () => handlers.size };
}

describe('archive save', () => {
  const req = { fileName: 'A.zip', url: 'http://127.0.0.1:18080/ipfs/bafy?format=tar', rootDirName: 'A', fileKey: '  ', format: 'zip' as const };

  it('follows progress of its own id only, sends a blank key as null, and always unsubscribes', async () => {
    const ev = fakeEvents();
    const seen: unknown[] = [];
    const n = fakeNative({
      archive_save_begin: { ok: { id: 7, path: '/tmp/A.zip' } },
      archive_save_download: () => {
        ev.emit({ id: 6, bytes: 1, files: 1 });
        ev.emit({ id: 7, bytes: 100, files: 2 });
        return { files: 2 };
      },
    });
    expect(await saveReleaseArchive(n.invoke, ev.listen, { ...req, progress: (p) => seen.push(p) })).toEqual({ files: 2 });
    expect(seen).toEqual([{ bytes: 100, files: 2 }]);
    expect(n.calls[1]).toEqual({ cmd: 'archive_save_download', args: { id: 7, url: req.url, rootDirName: 'A', fileKey: null, format: 'zip' } });
    expect([ev.count(), ev.removed()]).toEqual([0, 1]);
  });

  it('means "Save cancelled." on a null begin', async () => {
    const ev = fakeEvents();
    const n = fakeNative({ archive_save_begin: { ok: null } });
    await expect(saveReleaseArchive(n.invoke, ev.listen, req)).rejects.toThrow('Save cancelled.');
    expect(n.names()).toEqual(['archive_save_begin']);
  });

  it('sends the abort (its error ignored) and ends with "Download cancelled."', async () => {
    const ev = fakeEvents();
    const n = fakeNative({
      archive_save_begin: { ok: { id: 3 } },
      archive_save_download: () => new Promise(() => {}),
      archive_save_abort: { err: 'no such save' },
    });
    await expect(saveReleaseArchive(n.invoke, ev.listen, { ...req, fileKey: 'k', aborted: Promise.resolve() })).rejects.toThrow('Download cancelled.');
    expect(n.calls.at(-1)).toEqual({ cmd: 'archive_save_abort', args: { id: 3 } });
    expect(ev.removed()).toBe(1);
  });

  it('unsubscribes when the download fails', async () => {
    const ev = fakeEvents();
    const n = fakeNative({ archive_save_begin: { ok: { id: 1 } }, archive_save_download: { err: 'gateway answered 502' } });
    await expect(saveReleaseArchive(n.invoke, ev.listen, req)).rejects.toBe('gateway answered 502');
    expect(ev.removed()).toBe(1);
  });
});

describe('download and pin', () => {
  it('imports the release from the gateway under its name, and refuses in a browser', async () => {
    const n = fakeNative({ kubo_import_gateway_car: { ok: { cid: 'bafy', bytes: 10, alreadyPinned: false } } });
    const r = await downloadAndPin(n.invoke, true, 'https://gateway.quillmarsh.net', { cid: 'bafy', artist: 'A', album: 'B' });
    expect(r.bytes).toBe(10);
    expect(n.calls).toEqual([{ cmd: 'kubo_import_gateway_car', args: { gatewayUrl: 'https://gateway.quillmarsh.net/ipfs/bafy', cid: 'bafy', pinName: 'A - B' } }]);
    const b = fakeNative({});
    await expect(downloadAndPin(b.invoke, false, 'x', { cid: 'c', artist: '', album: '' })).rejects.toThrow('Download and Pin requires the desktop app.');
    expect(b.calls).toEqual([]);
  });
});
