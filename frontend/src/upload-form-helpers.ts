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
