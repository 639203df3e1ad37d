import { ed25519 } from '@noble/curves/ed25519';
import { describe, expect, it } from 'vitest';
import { detect, nativeVerify, verifyInScript } from './ed25519';

const L = ed25519.CURVE.n;
const Point = ed25519.ExtendedPoint;
const le = (n: bigint) => Uint8Array.from({ length: 32 }, (_, i) => Number((n >> BigInt(8 * i)) & 0xffn));
const fromLe = (b: Uint8Array) => b.reduceRight((n, x) => (n << 8n) | BigInt(x), 0n);
const hex = (s: string) => Uint8Array.from(s.match(/../g)!, (b) => parseInt(b, 16));

const secret = new Uint8Array(32).fill(7);
const key = ed25519.getPublicKey(secret);
const message = new TextEncoder().encode('a document signed by its session key');
const good = ed25519.sign(message, secret);
const other = ed25519.getPublicKey(new Uint8Array(32).fill(8));

const changed = (b: Uint8Array, at: number) => {
  const c = b.slice();
  c[at] = c[at]! ^ 1;
  return c;
};
const withS = (sig: Uint8Array, s: bigint) => new Uint8Array([...sig.subarray(0, 32), ...le(s)]);

// A signature its key holder can make that the cofactored equation takes and
// the cofactorless one refuses: R carries a point of order 8.
function torsionSigned(): Uint8Array {
  const { scalar } = ed25519.utils.getExtendedPublicKey(secret);
  const order8 = Point.fromHex('26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05');
  const r = 123456789n;
  const R = Point.BASE.multiply(r).add(order8).toRawBytes();
  const k = fromLe(ed25519.CURVE.hash(new Uint8Array([...R, ...key, ...message]))) % L;
  return new Uint8Array([...R, ...le((r + k * scalar) % L)]);
}

// The identity as a key: [s]B = R holds for every message under it.
const identity = hex('0100000000000000000000000000000000000000000000000000000000000000');
const anyMessageSignature = new Uint8Array([...Point.BASE.multiply(5n).toRawBytes(), ...le(5n)]);

// A y below 19 that lies on the curve, written as y + p: the same point, not canonically.
function nonCanonicalKey(): Uint8Array {
  for (let y = 2n; y < 19n; y += 1n) {
    try {
      Point.fromHex(le(y));
      return le(y + ed25519.CURVE.p);
    } catch {
      // not on the curve
    }
  }
  throw new Error('no small y on the curve');
}
// A y with no x: not a point at all.
function offCurveKey(): Uint8Array {
  for (let y = 2n; ; y += 1n) {
    try {
      Point.fromHex(le(y));
    } catch {
      return le(y);
    }
  }
}

const cases: [string, Uint8Array, Uint8Array, Uint8Array, boolean][] = [
  ['a good signature', key, message, good, true],
  ['a good signature over the empty message', key, new Uint8Array(), ed25519.sign(new Uint8Array(), secret), true],
  ['R with a bit changed', key, message, changed(good, 3), false],
  ['s with a bit changed', key, message, changed(good, 40), false],
  ['another message', key, changed(message, 0), good, false],
  ['another key', other, message, good, false],
  ['s + L, the same signature mod L', key, message, withS(good, fromLe(good.subarray(32)) + L), false],
  ['s = L', key, message, withS(good, L), false],
  ['a signature of 63 bytes', key, message, good.subarray(0, 63), false],
  ['a signature of 65 bytes', key, message, new Uint8Array([...good, 0]), false],
  ['an empty signature', key, message, new Uint8Array(), false],
  ['a key of 31 bytes', key.subarray(0, 31), message, good, false],
  ['a key of 33 bytes', new Uint8Array([...key, 0]), message, good, false],
  ['a key that is not a point', offCurveKey(), message, good, false],
  ['a key written non-canonically', nonCanonicalKey(), message, good, false],
  ['the identity as key, with a signature that holds for any message', identity, message, anyMessageSignature, false],
  ['R carrying a point of order 8', key, message, torsionSigned(), false],
  ['all zeros', new Uint8Array(32), message, new Uint8Array(64), false],
];

describe('Ed25519 in the engine and in JavaScript', () => {
  const native = nativeVerify(crypto.subtle);
  it.each(cases)('gives the same verdict on %s', async (_name, k, m, s, holds) => {
    expect(await native(k, m, s)).toBe(holds);
    expect(await verifyInScript(k, m, s)).toBe(holds);
  });

  it('refuses what the cofactored equation alone would take', () => {
    // Why the shared front exists: the library this replaces takes both.
    expect(ed25519.verify(torsionSigned(), message, key)).toBe(true);
    expect(ed25519.verify(anyMessageSignature, message, identity)).toBe(true);
  });
});

describe('choosing the engine', () => {
  const broken = (over: Partial<SubtleCrypto>) => ({ ...over }) as SubtleCrypto;
  it.each([
    ['an engine with Ed25519', () => crypto.subtle, true],
    ['no WebCrypto', () => undefined, false],
    ['an engine without Ed25519', () => broken({ importKey: () => Promise.reject(new DOMException('Unrecognized name', 'NotSupportedError')) }), false],
    ['an engine that takes every signature', () => broken({ importKey: crypto.subtle.importKey.bind(crypto.subtle), verify: async () => true }), false],
    ['an engine that takes none', () => broken({ importKey: crypto.subtle.importKey.bind(crypto.subtle), verify: async () => false }), false],
  ] as [string, () => SubtleCrypto | undefined, boolean][])('with %s', async (_name, subtle, native) => {
    const chosen = await detect(subtle());
    expect(chosen.native).toBe(native);
    expect(await chosen.verify(key, message, good)).toBe(true);
    expect(await chosen.verify(key, message, changed(good, 40))).toBe(false);
  });
});
