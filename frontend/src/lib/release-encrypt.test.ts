// The same table as the native side's release crypto test.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { cryptReleaseBytes, generateReleaseKey, isEncryptedPath, normalizeReleasePath, parseReleaseKey, toHex } from './release-encrypt';

const table = JSON.parse(
  readFileSync(new URL('../../../app/library/tests/vectors/release_encrypt.json', import.meta.url), 'utf8'),
) as {
  key_text: { valid: string[]; invalid: string[] };
  crypt: { name: string; keyHex: string; path: string; info: string; offset: number; plainHex: string; cipherHex: string }[];
  encrypted_paths: { path: string; encrypted: boolean }[];
};
const unhex = (h: string) => new Uint8Array((h.match(/../g) ?? []).map((b) => parseInt(b, 16)));

describe('release encryption against the shared vectors', () => {
  it.each(table.crypt.map((c) => [c.name, c] as const))('%s', async (_n, c) => {
    const key = parseReleaseKey(c.keyHex);
    expect(normalizeReleasePath(c.path)).toBe(c.info);
    expect(toHex(await cryptReleaseBytes(unhex(c.plainHex), key, c.path, c.offset))).toBe(c.cipherHex);
    expect(toHex(await cryptReleaseBytes(unhex(c.cipherHex), key, c.path, c.offset))).toBe(c.plainHex);
  });

  it('decrypts a file read in pieces at uneven offsets', async () => {
    const c = table.crypt.find((x) => x.plainHex.length >= 120)!;
    const key = parseReleaseKey(c.keyHex);
    const cipher = unhex(c.cipherHex);
    const parts = [0, 5, 16, 33, cipher.length];
    let joined = '';
    for (let i = 0; i + 1 < parts.length; i++)
      joined += toHex(await cryptReleaseBytes(cipher.subarray(parts[i], parts[i + 1]), key, c.path, c.offset + parts[i]));
    expect(joined).toBe(c.plainHex);
  });

  it('reads key texts as the native side does', () => {
    for (const t of table.key_text.valid) expect(() => parseReleaseKey(t)).not.toThrow();
    for (const t of table.key_text.invalid) expect(() => parseReleaseKey(t)).toThrow('release key must be 32 bytes hex');
  });

  it.each(table.encrypted_paths.map((p) => [p.path, p.encrypted] as const))('%j encrypted: %s', (path, encrypted) => {
    expect(isEncryptedPath(path)).toBe(encrypted);
  });

  it('makes fresh 64-digit lower-case keys', () => {
    const a = generateReleaseKey();
    expect(a).toMatch(/^[0-9a-f]{64}$/);
    expect(generateReleaseKey()).not.toBe(a);
  });
});
