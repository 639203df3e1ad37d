import { describe, expect, it } from 'vitest';
import { downloadAndPin, downloadReleaseToFolder, saveReleaseArchive, type ReleaseFile } from './transfers';
import { fakeNative, type Answer } from './test/fake-native';

const files: ReleaseFile[] = [
  { path: '01 Intro.flac', size: 10, url: 'http://127.0.0.1:18080/ipfs/bafy/01%20Intro.flac' },
  { path: 'CD2/02.flac', size: 20, url: 'http://127.0.0.1:18080/ipfs/bafy/CD2/02.flac', pathBytes: [67, 68, 50, 47, 0xff] },
];

function download(answers: Record<string, Answer>, listing: ReleaseFile[] = files, key: string | null = 'ab'.repeat(32), contentHash?: string) {
  const n = fakeNative({ pick_directory: { ok: '/dest' }, ...answers });
  return { n, run: () => downloadReleaseToFolder(n.invoke, true, { suggestedName: 'AC/DC: Live', rootCid: 'bafy', releaseKey: key, contentHash, listFiles: async () => listing }) };
}

describe('release download into a folder', () => {
  it('saves every file in listing order with the contract arguments and counts skipped answers', async () => {
    let i = 0;
    const d = download({ save_url_to_file: () => (i++ === 0 ? { skipped: true } : { skipped: false, path: '/dest/x' }) });
    expect(await d.run()).toEqual({ written: 1, skipped: 1, total: 2 });
    expect(d.n.calls[0]).toEqual({ cmd: 'pick_directory', args: {} });
    expect(d.n.calls.slice(1)).toEqual([
      { cmd: 'save_url_to_file', args: { destDir: '/dest', relativePath: 'AC_DC_ Live/01 Intro.flac', url: files[0].url, expectedSize: 10, decryptKey: 'ab'.repeat(32), decryptRelativePath: '01 Intro.flac' } },
      { cmd: 'save_url_to_file', args: { destDir: '/dest', relativePath: 'AC_DC_ Live/CD2/02.flac', url: files[1].url, expectedSize: 20, decryptKey: 'ab'.repeat(32), decryptRelativePath: 'CD2/02.flac', decryptRelativePathBytes: [67, 68, 50, 47, 0xff] } },
    ]);
  });
  it.each([
    ['recorded', { ok: null }],
    ['refused', { err: 'Album folder: No such file or directory' }],
  ] as [string, Answer][])('records the written release folder for preview hosting after the files (%s)', async (_n, answer) => {
    const hash = `0x${'cd'.repeat(32)}`;
    const d = download({ save_url_to_file: { ok: null }, preview_map_record: answer }, files, null, hash);
    // A refused record leaves the download as it was.
    expect(await d.run()).toEqual({ written: 2, skipped: 0, total: 2 });
    expect(d.n.names()).toEqual(['pick_directory', 'save_url_to_file', 'save_url_to_file', 'preview_map_record']);
    expect(d.n.calls[3].args).toEqual({ contentHash: hash, dir: '/dest', subdir: 'AC_DC_ Live' });
  });
  it('sends a null key for a release in the clear', async () => {
    const d = download({ save_url_to_file: { ok: null } }, files.slice(0, 1), null);
    expect(await d.run()).toEqual({ written: 1, skipped: 0, total: 1 });
    expect(d.n.calls[1].args.decryptKey).toBeNull();
  });
  it.each([
    ['a path with ..', [{ ...files[0], path: 'a/../b' }], 'Invalid release path: a/../b'],
    ['a path with .', [{ ...files[0], path: './a' }], 'Invalid release path: ./a'],
    ['an empty listing', [], 'No files found under this release CID.'],
  ] as [string, ReleaseFile[], string][])('stops before saving on %s', async (_n, listing, message) => {
    const d = download({ save_url_to_file: { ok: null } }, listing);
    await expect(d.run()).rejects.toThrow(message);
    expect(d.n.names()).toEqual(['pick_directory']);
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
