// Ed25519 signature checks for the catalogue reader: the engine's own
// WebCrypto where it has a working Ed25519, JavaScript otherwise. Engines
// differ at the edges of RFC 8032 (a scalar of L or more, non-canonical
// points, small-order points, the cofactored equation), so both ways share
// one front that refuses those edges and then apply the cofactorless
// equation: the same signature gets the same verdict in every engine.
import { ed25519 } from '@noble/curves/ed25519';

/** Whether `signature` by `key` holds over `message`; never throws for bad input. */
export type Ed25519Verify = (key: Uint8Array, message: Uint8Array, signature: Uint8Array) => Promise<boolean>;

const L = ed25519.CURVE.n;
const Point = ed25519.ExtendedPoint;

const hex = (s: string) => Uint8Array.from(s.match(/../g)!, (b) => parseInt(b, 16));

// The canonical encodings of the eight points of small order.
const SMALL_ORDER = [
  '0100000000000000000000000000000000000000000000000000000000000000',
  'ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f',
  '0000000000000000000000000000000000000000000000000000000000000000',
  '0000000000000000000000000000000000000000000000000000000000000080',
  '26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05',
  '26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85',
  'c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a',
  'c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa',
].map(hex);

function littleEndian(b: Uint8Array): bigint {
  let n = 0n;
  for (let i = b.length - 1; i >= 0; i -= 1) n = (n << 8n) | BigInt(b[i]!);
  return n;
}

const same = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((x, i) => x === b[i]);

/** A point encoding every engine reads alike: y below p, no x=0 with its sign bit, not of small order. */
function plainPoint(b: Uint8Array): boolean {
  const y = littleEndian(b) & ((1n << 255n) - 1n);
  if (y >= ed25519.CURVE.p) return false;
  // x is 0 only for y = 1 and y = p - 1, both small order: the list covers them with the sign bit clear.
  if ((y === 1n || y === ed25519.CURVE.p - 1n) && (b[31]! & 0x80) !== 0) return false;
  return !SMALL_ORDER.some((s) => same(s, b));
}

/** The checks both ways make before the equation. */
export function acceptable(key: Uint8Array, signature: Uint8Array): boolean {
  return key.length === 32 && signature.length === 64 && littleEndian(signature.subarray(32)) < L && plainPoint(key) && plainPoint(signature.subarray(0, 32));
}

/** RFC 8032's verification with the cofactorless equation [s]B - [k]A = R, in JavaScript. */
export const verifyInScript: Ed25519Verify = async (key, message, signature) => {
  if (!acceptable(key, signature)) return false;
  try {
    const A = Point.fromHex(key);
    const R = signature.subarray(0, 32);
    const input = new Uint8Array(64 + message.length);
    input.set(R);
    input.set(key, 32);
    input.set(message, 64);
    const hash = ed25519.CURVE.hash(input);
    const k = littleEndian(hash) % L;
    const check = Point.BASE.multiplyUnsafe(littleEndian(signature.subarray(32))).subtract(A.multiplyUnsafe(k));
    return same(check.toRawBytes(), R);
  } catch {
    return false;
  }
};

/** Verification by the engine's WebCrypto, each key imported once. */
export function nativeVerify(subtle: SubtleCrypto): Ed25519Verify {
  const keys = new Map<string, Promise<CryptoKey | null>>();
  return async (key, message, signature) => {
    if (!acceptable(key, signature)) return false;
    const id = String.fromCharCode(...key);
    let imported = keys.get(id);
    if (!imported) {
      // A key the engine cannot import is no key: its signatures do not hold.
      imported = subtle.importKey('raw', key as BufferSource, { name: 'Ed25519' }, false, ['verify']).catch(() => null);
      // Session keys are few; a feed of throwaway keys must not grow the map without end.
      if (keys.size >= 4096) keys.clear();
      keys.set(id, imported);
    }
    const k = await imported;
    if (!k) return false;
    try {
      return await subtle.verify('Ed25519', k, signature as BufferSource, message as BufferSource);
    } catch {
      return false;
    }
  };
}

// RFC 8032's second test vector: a known key, message and signature.
const PROBE_KEY = hex('3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c');
const PROBE_MESSAGE = hex('72');
const PROBE_SIGNATURE = hex('92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00');

/**
 * The engine's Ed25519 when it verifies the known signature and refuses the
 * same signature with one bit changed; JavaScript when it is missing or wrong.
 */
export async function detect(subtle: SubtleCrypto | undefined): Promise<{ native: boolean; verify: Ed25519Verify }> {
  if (subtle) {
    try {
      const key = await subtle.importKey('raw', PROBE_KEY, { name: 'Ed25519' }, false, ['verify']);
      const bad = PROBE_SIGNATURE.slice();
      bad[0] = bad[0]! ^ 1;
      if ((await subtle.verify('Ed25519', key, PROBE_SIGNATURE, PROBE_MESSAGE)) === true && (await subtle.verify('Ed25519', key, bad, PROBE_MESSAGE)) === false) {
        return { native: true, verify: nativeVerify(subtle) };
      }
    } catch {
      // No Ed25519 in this engine's WebCrypto.
    }
  }
  return { native: false, verify: verifyInScript };
}

let chosen: Promise<{ native: boolean; verify: Ed25519Verify }> | null = null;

/** The way this worker verifies, chosen on first use. */
export function engineEd25519(): Promise<{ native: boolean; verify: Ed25519Verify }> {
  chosen ??= detect(globalThis.crypto?.subtle);
  return chosen;
}
