// A release as its uploader publishes it to the catalogue: one document,
// signed by the uploader's wallet (personal_sign) over a fixed text of its
// fields, so any reader can tell who submitted it and that nothing was
// changed on the way. An upload can only ever be "pending": publishing is
// the moderators' decision, never the uploader's.

export interface ReleaseFields {
  artist: string;
  album: string;
  format: string;
  license: string;
  tags: string[];
  /** The album's root CID on IPFS. */
  cid: string;
  /** The CID of the album's chunk manifest, pinned on the uploader's node. */
  manifest: string;
}

export interface ReleaseDocument extends ReleaseFields {
  /** See releaseContentHash. */
  contentHash: string;
  uploader: string;
  /** Unix time in seconds. */
  submittedAt: number;
  status: 'pending';
}

export interface SignedReleaseDocument extends ReleaseDocument {
  signature: string;
}

/** Larger documents are neither signed nor read: a release needs a few hundred bytes. */
export const MAX_DOCUMENT_TEXT = 16 * 1024;
const SIGNING_HEADER = 'Quillmarsh release v1';
const CID_TEXT = /^[A-Za-z0-9]{1,200}$/;
const ADDRESS = /^0x[0-9a-fA-F]{40}$/;
const SIGNATURE = /^0x[0-9a-fA-F]{130}$/;

/**
 * The release's content hash, which previews are offered under: "0x" and the
 * 64 lower-case hex digits of SHA-256 over the root CID's text. The one
 * definition; readers recompute it instead of trusting the document.
 */
export async function releaseContentHash(cid: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(cid)));
  return `0x${Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

/** The exact text the uploader signs: a fixed header and the fields as JSON in a fixed order. */
export function releaseSigningText(d: ReleaseDocument): string {
  const fields = {
    artist: d.artist,
    album: d.album,
    format: d.format,
    license: d.license,
    tags: d.tags,
    cid: d.cid,
    manifest: d.manifest,
    contentHash: d.contentHash,
    uploader: d.uploader,
    submittedAt: d.submittedAt,
    status: d.status,
  };
  return `${SIGNING_HEADER}\n${JSON.stringify(fields)}`;
}

/** Tags as typed in the form: comma separated, trimmed, each once. */
export function tagList(text: string): string[] {
  return [...new Set(text.split(',').map((t) => t.trim()).filter((t) => t !== ''))];
}

export class DocumentTooLarge extends Error {
  constructor() {
    super("The release's fields are too long to publish.");
    this.name = 'DocumentTooLarge';
  }
}

/** The unsigned document of a new upload. */
export async function buildReleaseDocument(f: ReleaseFields, uploader: string, now: Date): Promise<ReleaseDocument> {
  const cid = f.cid.trim();
  const doc: ReleaseDocument = {
    artist: f.artist.trim(),
    album: f.album.trim(),
    format: f.format.trim(),
    license: f.license.trim(),
    tags: f.tags,
    cid,
    manifest: f.manifest.trim(),
    contentHash: await releaseContentHash(cid),
    uploader,
    submittedAt: Math.floor(now.getTime() / 1000),
    status: 'pending',
  };
  if (releaseSigningText(doc).length > MAX_DOCUMENT_TEXT) throw new DocumentTooLarge();
  return doc;
}

/** The address that signed a personal message (ethers' verifyMessage); may throw. */
export type Recover = (message: string, signature: string) => string;

export type SignedCheck = { ok: true; doc: ReleaseDocument } | { ok: false; why: string };

const isText = (v: unknown): v is string => typeof v === 'string';

/**
 * A release document's fields, accepted only when every one is there in its
 * form. Only those fields come back: anything else the document carries is
 * not the uploader's word. Who signed it is the caller's check.
 */
export async function checkReleaseContent(raw: unknown): Promise<SignedCheck> {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return { ok: false, why: 'not an object' };
  const d = raw as Record<string, unknown>;
  for (const key of ['artist', 'album', 'format', 'license', 'cid', 'manifest', 'contentHash', 'uploader'] as const) {
    if (!isText(d[key])) return { ok: false, why: `${key} missing` };
  }
  if (!Array.isArray(d.tags) || !d.tags.every(isText)) return { ok: false, why: 'tags missing' };
  if (typeof d.submittedAt !== 'number' || !Number.isSafeInteger(d.submittedAt) || d.submittedAt < 0) {
    return { ok: false, why: 'submittedAt missing' };
  }
  if (d.status !== 'pending') return { ok: false, why: 'an upload can only be pending' };
  const doc: ReleaseDocument = {
    artist: d.artist as string,
    album: d.album as string,
    format: d.format as string,
    license: d.license as string,
    tags: d.tags as string[],
    cid: d.cid as string,
    manifest: d.manifest as string,
    contentHash: d.contentHash as string,
    uploader: d.uploader as string,
    submittedAt: d.submittedAt,
    status: 'pending',
  };
  if (doc.artist.trim() === '' || doc.album.trim() === '') return { ok: false, why: 'artist or album empty' };
  if (!CID_TEXT.test(doc.cid)) return { ok: false, why: 'cid malformed' };
  if (!CID_TEXT.test(doc.manifest)) return { ok: false, why: 'manifest malformed' };
  if (!ADDRESS.test(doc.uploader)) return { ok: false, why: 'uploader malformed' };
  if (releaseSigningText(doc).length > MAX_DOCUMENT_TEXT) return { ok: false, why: 'too large' };
  if (doc.contentHash !== (await releaseContentHash(doc.cid))) return { ok: false, why: 'contentHash does not match cid' };
  return { ok: true, doc };
}

/**
 * A signed catalogue document, accepted only when its fields pass
 * checkReleaseContent and the signature over the signing text recovers the
 * uploader.
 */
export async function checkSignedDocument(raw: unknown, recover: Recover): Promise<SignedCheck> {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return { ok: false, why: 'not an object' };
  const signature = (raw as Record<string, unknown>).signature;
  if (!isText(signature)) return { ok: false, why: 'signature missing' };
  const content = await checkReleaseContent(raw);
  if (!content.ok) return content;
  const { doc } = content;
  if (!SIGNATURE.test(signature)) return { ok: false, why: 'signature malformed' };
  let signer: string;
  try {
    signer = recover(releaseSigningText(doc), signature);
  } catch {
    return { ok: false, why: 'signature unreadable' };
  }
  if (signer.toLowerCase() !== doc.uploader.toLowerCase()) return { ok: false, why: 'signed by someone else' };
  return { ok: true, doc };
}

/** ethers' recovery, loaded on first use: only catalogues with signed documents need it. */
export async function loadRecover(): Promise<Recover> {
  const { verifyMessage } = await import('ethers');
  return verifyMessage;
}

/**
 * The album's chunk manifest: the root CID and every file with its size, in
 * path order, so a pinner can tell what a complete copy holds before fetching.
 */
export function chunkManifest(cid: string, files: { relativePath: string; size: number }[]): string {
  const rows = files
    .map((f) => ({ path: f.relativePath, size: f.size }))
    .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  return JSON.stringify({ version: 1, root: cid, files: rows });
}
