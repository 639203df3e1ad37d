// The wallet form's own words: its rules said up front, its checks, and the
// native side's texts put in the words the form uses.

/** The native side refuses shorter passwords; the form says so before anyone tries. */
export const MIN_PASSWORD_CHARS = 8;
export const PASSWORD_RULE = `The password needs at least ${MIN_PASSWORD_CHARS} characters. It unlocks the wallet on this computer and cannot be recovered.`;
export const PHRASE_NOT_WRITTEN =
  'Write the words down and tick the box first: once this panel closes they cannot be shown again.';
export const BAD_PHRASE =
  'This recovery phrase is not valid. Check that every word is spelled right, in its order, with spaces between the words.';

// The store's name is the native side's own; the copy beside it is the one
// each rewrite leaves.
export const WRONG_PASSWORD =
  'The password did not open the wallet. Check it (letter case, keyboard layout) and try again. ' +
  'If the password is surely right, the wallet file "wallet.enc.json" in the program\'s data folder is damaged ' +
  '(a copy "wallet.enc.json.bak" may sit beside it): move the file away and import the wallet from its recovery phrase.';

/**
 * What keeps a new wallet from being made, or null. `secret` is the phrase
 * or key to import, null when creating.
 */
export function newWalletProblem(password: string, repeat: string, secret: string | null): string | null {
  if (secret !== null && secret.trim() === '') return 'Enter a recovery phrase or a private key to import.';
  if (password === '') return `Choose a password of at least ${MIN_PASSWORD_CHARS} characters.`;
  // Counted as characters, as the native side counts them, not as UTF-16 units.
  if ([...password].length < MIN_PASSWORD_CHARS) return `The password needs at least ${MIN_PASSWORD_CHARS} characters.`;
  if (password !== repeat) return 'The two passwords differ.';
  return null;
}

/** A wallet command's failure in the form's words; other texts pass unchanged. */
export function walletErrorText(message: string): string {
  if (/^invalid mnemonic\b/i.test(message)) return BAD_PHRASE;
  // The native side cannot tell a wrong password from a damaged file: the text says what to try first.
  if (/^wrong password or corrupt wallet store\b/i.test(message)) return WRONG_PASSWORD;
  if (/^invalid private key\b/i.test(message)) return 'This private key is not valid for a wallet. Check that it was copied whole.';
  return message;
}
