import { describe, expect, it } from 'vitest';
import { BAD_PHRASE, newWalletProblem, walletErrorText, WRONG_PASSWORD } from './wallet-texts';

describe('new wallet checks', () => {
  it.each([
    ['', '', null, 'Choose a password of at least 8 characters.'],
    ['1234567', '1234567', null, 'The password needs at least 8 characters.'],
    // Eight characters that are more than eight UTF-16 units still pass, as the native side counts them.
    ['🔑🔑🔑🔑🔑🔑🔑🔑', '🔑🔑🔑🔑🔑🔑🔑🔑', null, null],
    ['🔑🔑🔑🔑', '🔑🔑🔑🔑', null, 'The password needs at least 8 characters.'],
    ['12345678', '12345679', null, 'The two passwords differ.'],
    ['12345678', '12345678', null, null],
    ['12345678', '12345678', '   ', 'Enter a recovery phrase or a private key to import.'],
    ['', '', 'word word', 'Choose a password of at least 8 characters.'],
    ['12345678', '12345678', 'word word', null],
  ])('%j / %j / %j', (pw, repeat, secret, problem) => {
    expect(newWalletProblem(pw, repeat, secret)).toBe(problem);
  });
});

describe('wallet error texts', () => {
  it.each([
    ['invalid mnemonic: unknown word', BAD_PHRASE],
    ['Invalid mnemonic', BAD_PHRASE],
    ['invalid private key: out of range', 'This private key is not valid for a wallet. Check that it was copied whole.'],
    ['Password must be at least 8 characters', 'Password must be at least 8 characters'],
    ['the store says invalid mnemonic', 'the store says invalid mnemonic'],
    ['wrong password or corrupt wallet store', WRONG_PASSWORD],
    ['Wrong password or corrupt wallet store', WRONG_PASSWORD],
    ['corrupt store (salt): bad base64', 'corrupt store (salt): bad base64'],
  ])('%j', (native, shown) => {
    expect(walletErrorText(native)).toBe(shown);
  });
});
