// The library folder and album folders on the desktop: showing and changing
// the library root, and bringing a picked album folder into the library.
import { messageOr } from './bridge';

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export const CANCELLED = 'Folder selection cancelled.';
export const LINK_TITLE = 'Link into the library';
export const LINK_MESSAGE =
  'This album folder is outside your library folder. It stays where it is; the library gets a linked ' +
  'folder of the same name that shares its file data, without copying it. Link it into the library?';

/** A failure of one step: the step's own message, with the command's text as detail. */
export class StepError extends Error {
  readonly detail?: string;
  constructor(message: string, detail?: string) {
    super(message);
    this.detail = detail && detail !== message ? detail : undefined;
  }
}

/** What a failed flow shows: the step's message with its detail, else the error's text, else the fallback. */
export function failureText(e: unknown, fallback: string): string {
  const text = messageOr(e, fallback);
  return e instanceof StepError && e.detail ? `${text} (${e.detail})` : text;
}

/**
 * Runs a step for a status line: "Working…" while it runs, then its answer,
 * or its failure in words.
 */
export function runInto(note: HTMLElement, fallback: string) {
  return async (fn: () => Promise<string>): Promise<void> => {
    note.textContent = 'Working…';
    try {
      note.textContent = await fn();
    } catch (e) {
      note.textContent = failureText(e, fallback);
    }
  };
}

export function requireDesktop(desktop: boolean, message: string): void {
  if (!desktop) throw new StepError(message);
}

function trimSeparators(p: string): string {
  const t = p.replace(/\/+$/, '');
  return t === '' ? '/' : t;
}

export function samePath(a: string, b: string): boolean {
  return trimSeparators(a) === trimSeparators(b);
}

export function insideFolder(path: string, folder: string): boolean {
  const p = trimSeparators(path);
  const f = trimSeparators(folder);
  return p === f || p.startsWith(f === '/' ? '/' : f + '/');
}

/**
 * A folder answer of pick_directory: the path, or null when the person
 * cancelled (no answer, or an empty one). Anything else is not a folder the
 * page can use, and counts as a failed picker.
 */
export function pickedPath(answer: unknown): string | null {
  if (answer === null || answer === undefined || answer === '') return null;
  if (typeof answer !== 'string') throw new StepError('Could not open the folder picker.');
  return answer;
}

/** The listing rows the page can use: each with a text path and a size. */
export function albumRows(answer: unknown): AlbumFile[] | null {
  if (!Array.isArray(answer)) return null;
  return answer
    .filter((r): r is Record<string, unknown> => typeof r === 'object' && r !== null && typeof r.relativePath === 'string')
    .map((r) => ({ relativePath: r.relativePath as string, size: typeof r.size === 'number' && Number.isFinite(r.size) ? r.size : 0 }));
}

/** The answer of show_app_message that counts as consent. */
export function isConsent(answer: unknown): boolean {
  return answer === true || answer === 'Ok' || answer === 'Yes';
}

export async function loadLibraryRoot(invoke: Invoke, desktop: boolean): Promise<string | null> {
  requireDesktop(desktop, 'Library folder requires the desktop app.');
  try {
    const root = await invoke<string | null>('get_library_root');
    return typeof root === 'string' && root !== '' ? root : null;
  } catch (e) {
    throw new StepError(messageOr(e, 'Could not load the library folder.'));
  }
}

/** Asks for a new library folder; null when the person cancelled. */
export async function changeLibraryRoot(invoke: Invoke, desktop: boolean, current: string | null): Promise<string | null> {
  requireDesktop(desktop, 'Library folder requires the desktop app.');
  let answer: unknown;
  try {
    const args: Record<string, unknown> = { title: 'Choose the library folder' };
    if (current) args.directory = current;
    answer = await invoke<unknown>('pick_directory', args);
  } catch (e) {
    throw new StepError(messageOr(e, 'Could not open the folder picker.'));
  }
  const picked = pickedPath(answer);
  if (picked === null) return null;
  try {
    const root = await invoke<string>('set_library_root', { path: picked });
    return typeof root === 'string' && root !== '' ? root : picked;
  } catch (e) {
    throw new StepError(messageOr(e, 'Could not change the library folder.'));
  }
}

export interface AlbumFile {
  relativePath: string;
  size: number;
}

export interface AlbumFolder {
  path: string;
  linked: boolean;
  files: AlbumFile[];
}

export const PHASES = {
  check: 'Checking the folder can be linked…',
  confirm: 'Waiting to confirm linking the folder into the library…',
  link: 'Linking into the library…',
  list: 'Listing album files…',
};

/** Picks an album folder and, when it lies outside the library, links it in with the person's consent. */
export async function pickAlbumFolder(
  invoke: Invoke,
  desktop: boolean,
  phase: (text: string) => void = () => {},
): Promise<AlbumFolder> {
  requireDesktop(desktop, 'Album folder picker requires the desktop app.');
  let root: string | null = null;
  try {
    const answer = await invoke<unknown>('get_library_root');
    root = typeof answer === 'string' && answer !== '' ? answer : null;
  } catch {
    root = null;
  }
  let chosen: unknown;
  try {
    const args: Record<string, unknown> = { title: 'Select album folder' };
    if (root) args.directory = root;
    chosen = await invoke<unknown>('pick_directory', args);
  } catch (e) {
    throw new StepError(messageOr(e, 'Could not open the folder picker.'));
  }
  const picked = pickedPath(chosen);
  if (picked === null) throw new StepError(CANCELLED);

  let path = picked;
  let linked = false;
  if (root) {
    if (samePath(picked, root)) throw new StepError('Choose an album folder, not the library folder itself.');
    if (!insideFolder(picked, root)) {
      phase(PHASES.check);
      try {
        await invoke('library_link_check', { path: picked });
      } catch (e) {
        throw new StepError('Could not link the folder into the library.', messageOr(e, ''));
      }
      phase(PHASES.confirm);
      let answer: unknown;
      try {
        answer = await invoke('show_app_message', { message: LINK_MESSAGE, title: LINK_TITLE, kind: 'info' });
      } catch {
        answer = null;
      }
      if (!isConsent(answer)) throw new StepError(CANCELLED);
      phase(PHASES.link);
      let linkedPath: unknown;
      try {
        linkedPath = await invoke<unknown>('link_into_library', { path: picked });
      } catch (e) {
        throw new StepError('Could not link the folder into the library.', messageOr(e, ''));
      }
      if (typeof linkedPath !== 'string' || linkedPath === '') throw new StepError('Could not link the folder into the library.');
      path = linkedPath;
      linked = true;
    }
  }
  phase(PHASES.list);
  let rows: AlbumFile[] | null;
  try {
    rows = albumRows(await invoke<unknown>('list_picked_directory', { dir: path }));
  } catch (e) {
    throw new StepError('Could not list files in the selected folder.', messageOr(e, ''));
  }
  if (!rows) throw new StepError('Could not list files in the selected folder.');
  // The linked copy may hold the library's own hidden entries; they are not album files.
  const files = linked ? rows.filter((r) => !r.relativePath.split('/').some((s) => s.startsWith('.'))) : rows;
  return { path, linked, files };
}
