// Checks of the upload form, in the order the form shows them.

export interface UploadFields {
  artist: string;
  album: string;
  format: string;
  license: string;
  folder: string | null;
}

export function uploadFormError(f: UploadFields): string | null {
  if (f.artist.trim() === '' || f.album.trim() === '') return 'Artist and Album name are required';
  if (!f.folder) return 'Album folder is required';
  if (f.format.trim() === '') return 'File format is required';
  if (f.license.trim() === '') return 'License is required';
  return null;
}

export const LOCAL_IPFS_DOWN = 'The local IPFS node is not running; it is needed to add the album.';

/** Shown under the success line: where the release goes from here. */
export const AWAITS_MODERATION =
  'The release now awaits moderation: it appears under Releases once a moderator approves it. Follow it under My uploads.';

/**
 * What identifies one submission: the fields as published and the folder.
 * The same key again after a success would publish the same release twice.
 */
export function submissionKey(f: UploadFields & { tags: string }): string {
  const tags = f.tags.split(',').map((t) => t.trim()).filter(Boolean).join(',');
  return JSON.stringify([f.artist.trim(), f.album.trim(), f.format.trim(), f.license.trim(), tags, f.folder ?? '']);
}

export const alreadyUploadedText = (cid: string) =>
  `This release is already uploaded (CID: ${cid}). Change a field or choose another album folder to upload another release.`;

/** A phase of the submission with the album's size and the time it has taken so far. */
export function phaseText(phase: string, seconds: number, album: { files: number; size: string } | null): string {
  const base = phase.replace(/…$/, '');
  const what = album && phase.startsWith('Adding the album') ? ` (${album.files} file${album.files === 1 ? '' : 's'}, ${album.size})` : '';
  return `${base}${what}…${seconds >= 2 ? ` ${Math.floor(seconds)} s` : ''}`;
}
