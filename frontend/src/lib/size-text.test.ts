import { describe, expect, it } from 'vitest';
import { sizeText } from './size-text';

describe('size in words', () => {
  it.each([
    [0, '0 bytes'],
    [1, '1 byte'],
    [4, '4 bytes'],
    [1023, '1023 bytes'],
    [1024, '1.0 KiB'],
    [5000, '4.9 KiB'],
    [70000, '68.4 KiB'],
    [1048576, '1.0 MiB'],
    [150 * 1048576, '150 MiB'],
    [3.5 * 1024 ** 3, '3.5 GiB'],
    [2 * 1024 ** 5, '2048 TiB'],
    [-1, '? bytes'],
    [Number.NaN, '? bytes'],
  ])('%d bytes read as %j', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});
