// The rules for the allowed format names that administrators keep: what a
// new name may be. Compared without regard to case, so "flac" cannot sit
// beside "FLAC" and a retired name cannot come back in other letters.

export const MAX_FORMAT_NAME = 64;

export const FORMAT_EMPTY = 'Enter a format name.';
export const FORMAT_TOO_LONG = `A format name has at most ${MAX_FORMAT_NAME} characters.`;
export const formatDuplicate = (name: string) => `"${name}" is already an allowed format.`;
export const formatRetired = (name: string) => `"${name}" was retired and cannot be allowed again.`;

export type FormatCheck = { ok: true; name: string } | { ok: false; message: string };

const same = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

/** A name typed to be allowed, trimmed, or the reason it is refused. */
export function checkNewFormat(typed: string, allowed: readonly string[], retired: readonly string[]): FormatCheck {
  const name = typed.trim();
  if (name === '') return { ok: false, message: FORMAT_EMPTY };
  // Counted in characters, not UTF-16 units: "é" is one, and so is an emoji.
  if ([...name].length > MAX_FORMAT_NAME) return { ok: false, message: FORMAT_TOO_LONG };
  const taken = allowed.find((a) => same(a, name));
  if (taken !== undefined) return { ok: false, message: formatDuplicate(taken) };
  const gone = retired.find((r) => same(r, name));
  if (gone !== undefined) return { ok: false, message: formatRetired(gone) };
  return { ok: true, name };
}
