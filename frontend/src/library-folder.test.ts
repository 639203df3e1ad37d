import { describe, expect, it } from 'vitest';
import { changeLibraryRoot, isConsent, LINK_TITLE, loadLibraryRoot, PHASES, pickAlbumFolder } from './library-folder';
import { fakeNative, type Answer } from './test/fake-native';

const rows = [
  { relativePath: '01.flac', size: 10 },
  { relativePath: '.quillmarsh-scratch/x', size: 1 },
  { relativePath: 'scans/.thumbs/a.jpg', size: 2 },
  { relativePath: 'cover.jpg', size: 3 },
];

function album(answers: Record<string, Answer>) {
  const n = fakeNative({
    get_library_root: { ok: '/lib' },
    library_link_check: { ok: null },
    link_into_library: { ok: '/lib/Album' },
    list_picked_directory: { ok: rows },
    ...answers,
  });
  const phases: string[] = [];
  return { n, phases, run: () => pickAlbumFolder(n.invoke, true, (p) => phases.push(p)) };
}

describe('album folder into the library', () => {
  it.each([
    ['Ok', true],
    ['Yes', true],
    [true, true],
    ['Cancel', false],
    ['ok', false],
    ['No', false],
    [false, false],
    [null, false],
    [1, false],
  ])('answer %j is consent: %s', async (answer, consent) => {
    expect(isConsent(answer)).toBe(consent);
    const a = album({ pick_directory: { ok: '/music/Album' }, show_app_message: { ok: answer } });
    if (consent) {
      const r = await a.run();
      expect(r).toEqual({ path: '/lib/Album', linked: true, files: [rows[0], rows[3]] });
      expect(a.phases).toEqual([PHASES.check, PHASES.confirm, PHASES.link, PHASES.list]);
    } else {
      await expect(a.run()).rejects.toThrow('Folder selection cancelled.');
      expect(a.n.names()).not.toContain('link_into_library');
    }
  });

  it('asks in the order of the flow, with the contract arguments', async () => {
    const a = album({ pick_directory: { ok: '/music/Album' }, show_app_message: { ok: 'Ok' } });
    await a.run();
    expect(a.n.calls.map((c) => [c.cmd, Object.keys(c.args).sort()])).toEqual([
      ['get_library_root', []],
      ['pick_directory', ['directory', 'title']],
      ['library_link_check', ['path']],
      ['show_app_message', ['kind', 'message', 'title']],
      ['link_into_library', ['path']],
      ['list_picked_directory', ['dir']],
    ]);
    expect(a.n.calls[1].args).toEqual({ title: 'Select album folder', directory: '/lib' });
    expect(a.n.calls[3].args).toMatchObject({ title: LINK_TITLE, kind: 'info' });
    expect(a.n.calls[5].args).toEqual({ dir: '/lib/Album' });
  });

  it.each([
    ['a folder inside the library', '/lib/Artist/Album', '/lib/Artist/Album'],
    ['a folder inside the library, with a trailing separator', '/lib/Album/', '/lib/Album/'],
  ])('uses %s unchanged, keeping every row', async (_n, picked, path) => {
    const a = album({ pick_directory: { ok: picked } });
    expect(await a.run()).toEqual({ path, linked: false, files: rows });
    expect(a.n.names()).toEqual(['get_library_root', 'pick_directory', 'list_picked_directory']);
  });

  it('uses any folder unchanged without a library folder', async () => {
    const a = album({ get_library_root: { ok: null }, pick_directory: { ok: '/music/Album' } });
    expect((await a.run()).path).toBe('/music/Album');
    expect(a.n.calls[1].args).toEqual({ title: 'Select album folder' });
  });

  it.each([
    ['/lib'],
    ['/lib/'],
    ['/lib///'],
  ])('refuses the library folder itself (%s)', async (picked) => {
    await expect(album({ pick_directory: { ok: picked } }).run()).rejects.toThrow('Choose an album folder, not the library folder itself.');
  });

  it.each([
    ['no folder picked', { pick_directory: { ok: null } }, 'Folder selection cancelled.'],
    ['a picker that fails without text', { pick_directory: { err: '' } }, 'Could not open the folder picker.'],
    ['a check that fails', { pick_directory: { ok: '/x' }, library_link_check: { err: 'different file system' } }, 'Could not link the folder into the library.'],
    ['a link that fails', { pick_directory: { ok: '/x' }, show_app_message: { ok: 'Ok' }, link_into_library: { err: 'EXDEV' } }, 'Could not link the folder into the library.'],
    ['a listing that fails', { pick_directory: { ok: '/lib/a' }, list_picked_directory: { err: 'gone' } }, 'Could not list files in the selected folder.'],
    ['a failing question', { pick_directory: { ok: '/x' }, show_app_message: { err: 'no display' } }, 'Folder selection cancelled.'],
  ] as [string, Record<string, Answer>, string][])('stops on %s', async (_n, answers, message) => {
    await expect(album(answers).run()).rejects.toThrow(message);
  });

  it('refuses in a browser before any command', async () => {
    const n = fakeNative({});
    await expect(pickAlbumFolder(n.invoke, false)).rejects.toThrow('Album folder picker requires the desktop app.');
    await expect(loadLibraryRoot(n.invoke, false)).rejects.toThrow('Library folder requires the desktop app.');
    await expect(changeLibraryRoot(n.invoke, false, null)).rejects.toThrow('Library folder requires the desktop app.');
    expect(n.calls).toEqual([]);
  });
});

describe('library folder', () => {
  it('changes the root through the picker, and a cancel changes nothing', async () => {
    const n = fakeNative({ pick_directory: { ok: '/new' }, set_library_root: { ok: '/new' } });
    expect(await changeLibraryRoot(n.invoke, true, '/old')).toBe('/new');
    expect(n.calls[0].args).toMatchObject({ directory: '/old' });
    expect(n.calls[1]).toEqual({ cmd: 'set_library_root', args: { path: '/new' } });
    const c = fakeNative({ pick_directory: { ok: null } });
    expect(await changeLibraryRoot(c.invoke, true, null)).toBeNull();
    expect(c.names()).toEqual(['pick_directory']);
  });
  it.each([
    ['get_library_root', { get_library_root: { err: '' } }, 'Could not load the library folder.'],
    ['get_library_root with text', { get_library_root: { err: 'config unreadable' } }, 'config unreadable'],
  ] as [string, Record<string, Answer>, string][])('%s failing', async (_n, answers, message) => {
    await expect(loadLibraryRoot(fakeNative(answers).invoke, true)).rejects.toThrow(message);
  });
  it('reports a failing change with its own text or the fallback', async () => {
    await expect(changeLibraryRoot(fakeNative({ pick_directory: { ok: '/n' }, set_library_root: { err: '' } }).invoke, true, null)).rejects.toThrow('Could not change the library folder.');
    await expect(changeLibraryRoot(fakeNative({ pick_directory: { ok: '/n' }, set_library_root: { err: 'not writable' } }).invoke, true, null)).rejects.toThrow('not writable');
  });
});
