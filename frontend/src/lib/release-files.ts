// Names of a release's files as they land in a picked folder.

// Characters no file system takes in a name, and control characters.
const UNSAFE_RUN = /[\\/:*?"<>|\p{Cc}]+/gu;

/** The folder a release is downloaded into: a safe version of the suggested name. */
export function releaseFolderName(suggested: string, rootCid?: string | null): string {
  let name = suggested.replace(UNSAFE_RUN, '_').trim();
  name = name.replace(/^\.+/, '').trim();
  if (name === '' || name === '-') return rootCid && rootCid.trim() !== '' ? rootCid.trim() : 'release';
  return name;
}

/** A path inside a release that would step out of its folder or name nothing. */
export function invalidReleasePath(path: string): boolean {
  return path.split('/').some((segment) => segment === '.' || segment === '..');
}

// What the native side replaces in each segment of a saved file's path, and
// the white space it trims (its own set, not the one of String.trim: U+0085
// is in it, U+FEFF is not; tabs and line ends were already replaced).
const SEGMENT_UNSAFE = /["*/:<>?\\|\u0000-\u001f]/g;
const EDGE_SPACE = /^[ \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[ \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;

/** One segment of a release path as the native side names it on disk. */
export function savedSegment(segment: string): string {
  const trimmed = segment.replace(SEGMENT_UNSAFE, '_').replace(EDGE_SPACE, '');
  return trimmed.replace(/^\.+/, '').replace(EDGE_SPACE, '');
}

/**
 * The part file the native side writes while it saves `path`, relative to the
 * release's folder as a listing of that folder names it; null for a path the
 * native side refuses (it then writes no part file).
 */
export function partFileOf(path: string): string | null {
  const out: string[] = [];
  for (const piece of path.split(/[/\\]/)) {
    if (piece === '' || piece === '.') continue;
    if (piece === '..') return null;
    const safe = savedSegment(piece);
    if (safe === '' || safe === '.' || safe === '..') return null;
    out.push(safe);
  }
  return out.length === 0 ? null : `${out.join('/')}.part`;
}

export const COVER_BASE_NAMES = ['cover', 'folder', 'front', 'frontcover', 'front_cover', 'album', 'artwork'];
export const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'webp', 'gif'];

function extension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function isImageName(name: string): boolean {
  return IMAGE_EXTENSIONS.includes(extension(name));
}

/** The album's cover among its top-level files: a preferred name first, else the largest image. */
export function pickCover<T extends { relativePath: string; size: number }>(rows: T[]): T | null {
  const top = rows.filter((r) => !r.relativePath.includes('/') && isImageName(r.relativePath));
  for (const base of COVER_BASE_NAMES) {
    const hit = top.find((r) => r.relativePath.slice(0, r.relativePath.lastIndexOf('.')).toLowerCase() === base);
    if (hit) return hit;
  }
  let best: T | null = null;
  for (const r of top) if (!best || r.size > best.size) best = r;
  return best;
}
