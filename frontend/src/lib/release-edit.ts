// Changes to a release after its upload, as documents of their own in the
// catalogue's feed: an edit (tags, tracklist, cover) and an added format (the
// same release from another album folder). Each is signed like the upload
// itself, over a fixed header and its fields in a fixed order; a reader
// applies only what the release's own uploader signed, so nobody else can
// rewrite a release by writing to the feed.
import type { Recover } from './release-document';
import { MAX_DOCUMENT_TEXT } from './release-document';

export interface EditDocument {
  kind: 'edit';
  /** The release's id: the event id of its upload. */
  release: string;
  tags: string[];
  /** Track titles in play order. */
  tracklist: string[];
  /** The cover image's CID; null for none. */
  cover: string | null;
  editor: string;
  /** Unix time in seconds. */
  editedAt: number;
}

export interface FormatDocument {
  kind: 'format';
  release: string;
  format: string;
  /** The other album folder's root CID. */
  cid: string;
  uploader: string;
  /** Unix time in seconds. */
  submittedAt: number;
}

export type SignedEditDocument = EditDocument & { signature: string };
export type SignedFormatDocument = FormatDocument & { signature: string };

export interface ExtraFormat {
  format: string;
  cid: string;
}

/** What a reader takes from the amendments of one release. */
export interface Amended {
  tags: string[];
  tracklist: string[];
  cover: string | null;
}

const EDIT_HEADER = 'Quillmarsh release edit v1';
const FORMAT_HEADER = 'Quillmarsh release format v1';
// Limits generous for any album and small enough that a hostile feed cannot
// make every reader carry megabytes per release.
export const MAX_TAGS = 32;
export const MAX_TAG = 64;
export const MAX_TRACKS = 500;
export const MAX_TITLE = 300;
const RELEASE_ID = /^[A-Za-z0-9_-]{1,200}$/;
const CID_TEXT = /^[A-Za-z0-9]{1,200}$/;
const ADDRESS = /^0x[0-9a-fA-F]{40}$/;
const SIGNATURE = /^0x[0-9a-fA-F]{130}$/;

export function editSigningText(d: EditDocument): string {
  const fields = { kind: d.kind, release: d.release, tags: d.tags, tracklist: d.tracklist, cover: d.cover, editor: d.editor, editedAt: d.editedAt };
  return `${EDIT_HEADER}\n${JSON.stringify(fields)}`;
}

export function formatSigningText(d: FormatDocument): string {
  const fields = { kind: d.kind, release: d.release, format: d.format, cid: d.cid, uploader: d.uploader, submittedAt: d.submittedAt };
  return `${FORMAT_HEADER}\n${JSON.stringify(fields)}`;
}

/** Track titles as typed: one a line, trimmed, blank lines dropped; the order is kept and repeats are allowed. */
export function trackList(text: string): string[] {
  return text.split(/\r?\n/).map((t) => t.trim()).filter((t) => t !== '');
}

export class EditInvalid extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'EditInvalid';
  }
}

/** Why edit fields cannot be signed, or null. The same limits the reader holds to. */
function fieldsProblem(d: { release: string; tags: string[]; tracklist: string[]; cover: string | null }): string | null {
  if (!RELEASE_ID.test(d.release)) return 'The release has no usable id.';
  if (d.tags.length > MAX_TAGS) return `At most ${MAX_TAGS} tags.`;
  if (d.tags.some((t) => t.length > MAX_TAG)) return `A tag is longer than ${MAX_TAG} characters.`;
  if (d.tracklist.length > MAX_TRACKS) return `At most ${MAX_TRACKS} tracks.`;
  if (d.tracklist.some((t) => t.length > MAX_TITLE)) return `A track title is longer than ${MAX_TITLE} characters.`;
  if (d.cover !== null && !CID_TEXT.test(d.cover)) return 'The cover CID is not a CID.';
  return null;
}

export function buildEditDocument(
  f: { release: string; tags: string[]; tracklist: string[]; cover: string | null },
  editor: string,
  now: Date,
): EditDocument {
  const cover = f.cover === null || f.cover.trim() === '' ? null : f.cover.trim();
  const doc: EditDocument = { kind: 'edit', release: f.release, tags: f.tags, tracklist: f.tracklist, cover, editor, editedAt: Math.floor(now.getTime() / 1000) };
  const problem = fieldsProblem(doc);
  if (problem) throw new EditInvalid(problem);
  if (editSigningText(doc).length > MAX_DOCUMENT_TEXT) throw new EditInvalid('The edit is too long to publish.');
  return doc;
}

export function buildFormatDocument(f: { release: string; format: string; cid: string }, uploader: string, allowed: readonly string[], now: Date): FormatDocument {
  if (!RELEASE_ID.test(f.release)) throw new EditInvalid('The release has no usable id.');
  if (!allowed.includes(f.format)) throw new EditInvalid(`${f.format || 'That format'} is not an allowed format.`);
  const cid = f.cid.trim();
  if (!CID_TEXT.test(cid)) throw new EditInvalid('The album folder has no usable CID.');
  return { kind: 'format', release: f.release, format: f.format, cid, uploader, submittedAt: Math.floor(now.getTime() / 1000) };
}

export type Checked<T> = { ok: true; doc: T } | { ok: false; why: string };

const isText = (v: unknown): v is string => typeof v === 'string';
const isTime = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;
const record = (raw: unknown): Record<string, unknown> | null =>
  typeof raw === 'object' && raw !== null && !Array.isArray(raw) ? (raw as Record<string, unknown>) : null;

function signedBy(text: string, signature: unknown, signer: string, recover: Recover): string | null {
  if (!isText(signature) || !SIGNATURE.test(signature)) return 'signature malformed';
  if (text.length > MAX_DOCUMENT_TEXT) return 'too large';
  let who: string;
  try {
    who = recover(text, signature);
  } catch {
    return 'signature unreadable';
  }
  return who.toLowerCase() === signer.toLowerCase() ? null : 'signed by someone else';
}

/** An edit document's fields, accepted only whole; only those fields come back. Who signed it is the caller's check. */
export function checkEditContent(raw: unknown): Checked<EditDocument> {
  const d = record(raw);
  if (!d || d.kind !== 'edit') return { ok: false, why: 'not an edit' };
  if (!isText(d.release) || !isText(d.editor)) return { ok: false, why: 'release or editor missing' };
  if (!Array.isArray(d.tags) || !d.tags.every(isText)) return { ok: false, why: 'tags missing' };
  if (!Array.isArray(d.tracklist) || !d.tracklist.every(isText)) return { ok: false, why: 'tracklist missing' };
  if (d.cover !== null && !isText(d.cover)) return { ok: false, why: 'cover missing' };
  if (!isTime(d.editedAt)) return { ok: false, why: 'editedAt missing' };
  const doc: EditDocument = { kind: 'edit', release: d.release, tags: d.tags as string[], tracklist: d.tracklist as string[], cover: d.cover as string | null, editor: d.editor, editedAt: d.editedAt };
  const problem = fieldsProblem(doc);
  if (problem) return { ok: false, why: problem };
  if (!ADDRESS.test(doc.editor)) return { ok: false, why: 'editor malformed' };
  if (editSigningText(doc).length > MAX_DOCUMENT_TEXT) return { ok: false, why: 'too large' };
  return { ok: true, doc };
}

/** An edit document, accepted only whole and signed by its editor; only the signed fields come back. */
export function checkEditDocument(raw: unknown, recover: Recover): Checked<EditDocument> {
  const content = checkEditContent(raw);
  if (!content.ok) return content;
  const why = signedBy(editSigningText(content.doc), record(raw)?.signature, content.doc.editor, recover);
  return why ? { ok: false, why } : content;
}

/** An added-format document's fields, accepted only whole. Who signed it is the caller's check. */
export function checkFormatContent(raw: unknown): Checked<FormatDocument> {
  const d = record(raw);
  if (!d || d.kind !== 'format') return { ok: false, why: 'not an added format' };
  if (!isText(d.release) || !isText(d.format) || !isText(d.cid) || !isText(d.uploader)) return { ok: false, why: 'a field is missing' };
  if (!isTime(d.submittedAt)) return { ok: false, why: 'submittedAt missing' };
  const doc: FormatDocument = { kind: 'format', release: d.release, format: d.format, cid: d.cid, uploader: d.uploader, submittedAt: d.submittedAt };
  if (!RELEASE_ID.test(doc.release)) return { ok: false, why: 'release malformed' };
  if (doc.format === '' || doc.format.length > MAX_TAG) return { ok: false, why: 'format malformed' };
  if (!CID_TEXT.test(doc.cid)) return { ok: false, why: 'cid malformed' };
  if (!ADDRESS.test(doc.uploader)) return { ok: false, why: 'uploader malformed' };
  if (formatSigningText(doc).length > MAX_DOCUMENT_TEXT) return { ok: false, why: 'too large' };
  return { ok: true, doc };
}

/** An added-format document, accepted only whole and signed by its uploader. */
export function checkFormatDocument(raw: unknown, recover: Recover): Checked<FormatDocument> {
  const content = checkFormatContent(raw);
  if (!content.ok) return content;
  const why = signedBy(formatSigningText(content.doc), record(raw)?.signature, content.doc.uploader, recover);
  return why ? { ok: false, why } : content;
}

/** Whether a feed document is an amendment rather than an upload. */
export function isAmendment(data: unknown): boolean {
  const kind = record(data)?.kind;
  return kind === 'edit' || kind === 'format';
}

interface Target {
  id: string;
  uploader: string;
  format: string;
}

export interface Amendments {
  /** By release id: the edit in force. */
  edits: Map<string, Amended>;
  /** By release id: the added formats, in the order of their names' first appearance. */
  formats: Map<string, ExtraFormat[]>;
}

const same = (a: string, b: string) => ADDRESS.test(a) && a.toLowerCase() === b.toLowerCase();

/**
 * The amendments in force for the given releases, from checked documents in
 * feed order: only those of the release's own uploader, the latest edit (the
 * later in the feed on a tie), and added formats only of allowed names other
 * than the release's own (the latest folder per name).
 */
export function amendmentsFor(releases: readonly Target[], edits: readonly EditDocument[], formats: readonly FormatDocument[], allowed: readonly string[]): Amendments {
  const byId = new Map(releases.map((r) => [r.id, r]));
  const latest = new Map<string, EditDocument>();
  for (const e of edits) {
    const r = byId.get(e.release);
    if (!r || !same(e.editor, r.uploader)) continue;
    const held = latest.get(e.release);
    if (!held || e.editedAt >= held.editedAt) latest.set(e.release, e);
  }
  const added = new Map<string, Map<string, FormatDocument>>();
  for (const f of formats) {
    const r = byId.get(f.release);
    if (!r || !same(f.uploader, r.uploader) || !allowed.includes(f.format) || f.format === r.format) continue;
    const names = added.get(f.release) ?? new Map<string, FormatDocument>();
    const held = names.get(f.format);
    if (!held || f.submittedAt >= held.submittedAt) names.set(f.format, f);
    added.set(f.release, names);
  }
  return {
    edits: new Map([...latest].map(([id, e]) => [id, { tags: e.tags, tracklist: e.tracklist, cover: e.cover }])),
    formats: new Map([...added].map(([id, names]) => [id, [...names.values()].map((f) => ({ format: f.format, cid: f.cid }))])),
  };
}

/** Checks the raw amendment documents of a feed; what fails a check is left out. */
export function checkAmendments(docs: readonly unknown[], recover: Recover): { edits: EditDocument[]; formats: FormatDocument[] } {
  const edits: EditDocument[] = [];
  const formats: FormatDocument[] = [];
  for (const d of docs) {
    const kind = record(d)?.kind;
    if (kind === 'edit') {
      const r = checkEditDocument(d, recover);
      if (r.ok) edits.push(r.doc);
    } else if (kind === 'format') {
      const r = checkFormatDocument(d, recover);
      if (r.ok) formats.push(r.doc);
    }
  }
  return { edits, formats };
}

/** The fields an amendment changes on a release. */
export interface AmendableRelease extends Target {
  tags: string[];
  tracklist?: string[];
  cover?: string | null;
  formats?: ExtraFormat[];
}

/** The releases with the amendments of raw feed documents applied; a release without any comes back as it was. */
export function applyAmendments<R extends AmendableRelease>(releases: readonly R[], docs: readonly unknown[], recover: Recover, allowed: readonly string[]): R[] {
  const { edits, formats } = checkAmendments(docs, recover);
  return applyFound(releases, amendmentsFor(releases, edits, formats, allowed));
}

/** The releases with amendments already found applied; a release without any comes back as it was. */
export function applyFound<R extends AmendableRelease>(releases: readonly R[], found: Amendments): R[] {
  return releases.map((r) => {
    const edit = found.edits.get(r.id);
    const extra = found.formats.get(r.id);
    if (!edit && !extra) return r;
    return { ...r, ...(edit ?? {}), ...(extra ? { formats: extra } : {}) };
  });
}
