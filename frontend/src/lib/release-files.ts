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
