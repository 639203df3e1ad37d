// An address typed by an administrator, checked before anything is sent.
import { getAddress } from 'ethers';

export const ADDRESS_SHAPE = 'Enter an address: 0x followed by 40 hexadecimal digits.';
export const ADDRESS_CHECKSUM = 'That address fails its checksum: check it for a typo.';
export const ADDRESS_ZERO = 'The zero address cannot be a moderator.';
export const alreadyModerator = (a: string) => `${a} is already a moderator.`;

export type AddressCheck = { ok: true; address: string } | { ok: false; message: string };

/** A new moderator's address in its checksummed form, or why it is refused. */
export function checkModeratorAddress(typed: string, moderators: readonly string[]): AddressCheck {
  const t = typed.trim();
  if (!/^0x[0-9a-fA-F]{40}$/.test(t)) return { ok: false, message: ADDRESS_SHAPE };
  let address: string;
  try {
    // Mixed case carries a checksum; all one case carries none.
    address = getAddress(t);
  } catch {
    return { ok: false, message: ADDRESS_CHECKSUM };
  }
  if (/^0x0{40}$/.test(address)) return { ok: false, message: ADDRESS_ZERO };
  const held = moderators.find((m) => m.toLowerCase() === address.toLowerCase());
  if (held !== undefined) return { ok: false, message: alreadyModerator(getAddress(held)) };
  return { ok: true, address };
}
