// Per-file encryption of release files: HKDF-SHA-256 of the release key with
// the file's path as info, then AES-CTR with the block number as counter.
// The native side does the same for downloads and archives on the desktop.
import { isImageName } from './release-files';

export function parseReleaseKey(text: string): Uint8Array {
  let t = text.trim();
  if (t.startsWith('0x') || t.startsWith('0X')) t = t.slice(2);
  if (!/^[0-9a-fA-F]{64}$/.test(t)) throw new Error('release key must be 32 bytes hex');
  const out = new Uint8Array(32);
  for (let i = 0; i < 32; i++) out[i] = parseInt(t.slice(2 * i, 2 * i + 2), 16);
  return out;
}

export function toHex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** A fresh release key: 32 random bytes as 64 lower-case hex digits. */
export function generateReleaseKey(): string {
  return toHex(crypto.getRandomValues(new Uint8Array(32)));
}

export function normalizeReleasePath(path: string): string {
  return path.replace(/\\/g, '/').replace(/^\/+/, '');
}

/** Cover images at the top of a release are stored in the clear. */
export function isEncryptedPath(path: string): boolean {
  const p = normalizeReleasePath(path);
  return !(!p.includes('/') && isImageName(p));
}

async function fileKey(releaseKey: Uint8Array, path: string): Promise<CryptoKey> {
  const ikm = await crypto.subtle.importKey('raw', new Uint8Array(releaseKey), 'HKDF', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits(
    {
      name: 'HKDF',
      hash: 'SHA-256',
      salt: new Uint8Array(32),
      info: new TextEncoder().encode(normalizeReleasePath(path)),
    },
    ikm,
    256,
  );
  return crypto.subtle.importKey('raw', bits, 'AES-CTR', false, ['encrypt']);
}

/** Encrypts or decrypts (the same operation) bytes that start at `offset` in the file. */
export async function cryptReleaseBytes(
  data: Uint8Array,
  releaseKey: Uint8Array,
  path: string,
  offset = 0,
): Promise<Uint8Array> {
  if (data.length === 0) return new Uint8Array(0);
  const key = await fileKey(releaseKey, path);
  const block = Math.floor(offset / 16);
  const skip = offset % 16;
  const counter = new Uint8Array(16);
  new DataView(counter.buffer).setBigUint64(8, BigInt(block));
  const padded = new Uint8Array(skip + data.length);
  padded.set(data, skip);
  const out = await crypto.subtle.encrypt({ name: 'AES-CTR', counter, length: 64 }, key, padded);
  return new Uint8Array(out).subarray(skip);
}
