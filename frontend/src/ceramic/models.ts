// The catalogue's three models: what a release, an edit and an added format
// look like as model instance documents. The schemas hold the same bounds
// the page's builders and readers hold to, so the node refuses what no
// reader would take. Plain data: importing this pulls in no Ceramic code.
import { MAX_DOCUMENT_TEXT } from '../lib/release-document';
import { MAX_TAG, MAX_TAGS, MAX_TITLE, MAX_TRACKS } from '../lib/release-edit';

export const MODEL_NAMES = {
  release: 'QuillmarshRelease',
  edit: 'QuillmarshReleaseEdit',
  format: 'QuillmarshReleaseFormat',
} as const;

export type ModelKind = keyof typeof MODEL_NAMES;
export const MODEL_KINDS: readonly ModelKind[] = ['release', 'edit', 'format'];

// Free text fields are bounded one by one; together they stay well below
// what a reader takes for one document.
export const ARTIST_MAX = 500;
export const LICENSE_MAX = 200;
const CID = { type: 'string', pattern: '^[A-Za-z0-9]{1,200}$', maxLength: 200 } as const;
const ADDRESS = { type: 'string', pattern: '^0x[0-9a-fA-F]{40}$', maxLength: 42 } as const;
const UNIX_SECONDS = { type: 'integer', minimum: 0, maximum: Number.MAX_SAFE_INTEGER } as const;
// A release's stream id as text (base36, "k" and the rest).
const STREAM_ID = { type: 'string', pattern: '^[A-Za-z0-9]{1,200}$', maxLength: 200 } as const;
const TAGS = { type: 'array', maxItems: MAX_TAGS, items: { type: 'string', maxLength: MAX_TAG } } as const;
const SCHEMA = 'https://json-schema.org/draft/2020-12/schema';

const release = {
  $schema: SCHEMA,
  type: 'object',
  properties: {
    artist: { type: 'string', minLength: 1, maxLength: ARTIST_MAX },
    album: { type: 'string', minLength: 1, maxLength: ARTIST_MAX },
    format: { type: 'string', minLength: 1, maxLength: MAX_TAG },
    license: { type: 'string', maxLength: LICENSE_MAX },
    tags: TAGS,
    cid: CID,
    manifest: CID,
    contentHash: { type: 'string', pattern: '^0x[0-9a-f]{64}$', maxLength: 66 },
    uploader: ADDRESS,
    submittedAt: UNIX_SECONDS,
    status: { type: 'string', enum: ['pending'] },
  },
  required: ['artist', 'album', 'format', 'license', 'tags', 'cid', 'manifest', 'contentHash', 'uploader', 'submittedAt', 'status'],
  additionalProperties: false,
};

const edit = {
  $schema: SCHEMA,
  type: 'object',
  properties: {
    kind: { type: 'string', enum: ['edit'] },
    release: STREAM_ID,
    tags: TAGS,
    tracklist: { type: 'array', maxItems: MAX_TRACKS, items: { type: 'string', maxLength: MAX_TITLE } },
    cover: { anyOf: [CID, { type: 'null' }] },
    editor: ADDRESS,
    editedAt: UNIX_SECONDS,
  },
  required: ['kind', 'release', 'tags', 'tracklist', 'cover', 'editor', 'editedAt'],
  additionalProperties: false,
};

const format = {
  $schema: SCHEMA,
  type: 'object',
  properties: {
    kind: { type: 'string', enum: ['format'] },
    release: STREAM_ID,
    format: { type: 'string', minLength: 1, maxLength: MAX_TAG },
    cid: CID,
    uploader: ADDRESS,
    submittedAt: UNIX_SECONDS,
  },
  required: ['kind', 'release', 'format', 'cid', 'uploader', 'submittedAt'],
  additionalProperties: false,
};

/** A model definition as the model stream's init event carries it. */
export interface CatalogueModelDefinition {
  version: '2.0';
  name: string;
  description: string;
  interface: false;
  implements: string[];
  schema: Record<string, unknown>;
  accountRelation: { type: 'list' };
}

const DESCRIPTIONS: Record<ModelKind, string> = {
  release: 'A release as its uploader submits it to the catalogue.',
  edit: "A change to a release's tags, tracklist or cover by its uploader.",
  format: 'A further file format of a release, from another album folder.',
};

const SCHEMAS: Record<ModelKind, Record<string, unknown>> = { release, edit, format };

export function modelDefinition(kind: ModelKind): CatalogueModelDefinition {
  return {
    version: '2.0',
    name: MODEL_NAMES[kind],
    description: DESCRIPTIONS[kind],
    interface: false,
    implements: [],
    // A fresh copy: the SDK's codecs may annotate what they are given.
    schema: structuredClone(SCHEMAS[kind]),
    accountRelation: { type: 'list' },
  };
}

/** Larger contents are not written: the same bound as for the signed documents before. */
export const MAX_CONTENT_BYTES = MAX_DOCUMENT_TEXT;
