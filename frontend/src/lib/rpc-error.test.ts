import { describe, expect, it } from 'vitest';
import { AbiCoder, concat, id } from 'ethers';
import { normalizeWalletInvokeError, parseWalletRpcErrorMessage, revertReason, WalletRpcError } from './rpc-error';

describe('wallet provider errors', () => {
  it.each([
    ['a full record', '__qm_rpc_error__{"message":"execution reverted","code":3,"data":"0x08c379a0"}', 'execution reverted', 3, '0x08c379a0'],
    ['an empty message', '__qm_rpc_error__{"message":"","code":-32000}', 'RPC error', -32000, undefined],
    ['no message at all', '__qm_rpc_error__{"code":-32603}', 'RPC error', -32603, undefined],
    ['a nested data record', '__qm_rpc_error__{"message":"m","code":4100,"data":{"a":[1]}}', 'm', 4100, { a: [1] }],
    ['plain text', 'The wallet is locked.', 'The wallet is locked.', undefined, undefined],
    ['the prefix with broken JSON stays text', '__qm_rpc_error__{"message":', '__qm_rpc_error__{"message":', undefined, undefined],
    ['the prefix with a JSON list stays text', '__qm_rpc_error__[1]', '__qm_rpc_error__[1]', undefined, undefined],
    ['the prefix inside the text is not a record', 'x __qm_rpc_error__{}', 'x __qm_rpc_error__{}', undefined, undefined],
    ['an empty text', '', 'Wallet request failed', undefined, undefined],
  ])('%s', (_name, text, message, code, data) => {
    const e = normalizeWalletInvokeError(text);
    expect(e).toBeInstanceOf(WalletRpcError);
    expect(e.message).toBe(message);
    expect(e.code).toBe(code);
    expect(e.data).toEqual(data);
  });

  it.each([
    ['undefined', undefined],
    ['null', null],
    ['a number', 42],
  ])('gives "Wallet request failed" for %s', (_n, v) => {
    expect(normalizeWalletInvokeError(v).message).toBe('Wallet request failed');
  });

  it('takes an Error by its message and keeps a WalletRpcError as it is', () => {
    expect(normalizeWalletInvokeError(new Error('__qm_rpc_error__{"message":"x","code":1}')).code).toBe(1);
    const e = new WalletRpcError('m', 5);
    expect(normalizeWalletInvokeError(e)).toBe(e);
    expect(parseWalletRpcErrorMessage('no prefix')).toBeNull();
  });
});

describe('revert reasons', () => {
  const encoded = (reason: string) => concat([id('Error(string)').slice(0, 10), AbiCoder.defaultAbiCoder().encode(['string'], [reason])]);
  it.each([
    ['a node record with its reason', new WalletRpcError('VM Exception while processing transaction: revert not a moderator', -32000, { reason: 'not a moderator', message: 'revert' }), 'not a moderator'],
    ['ABI-encoded data', new WalletRpcError('execution reverted', 3, encoded('the challenge window has closed')), 'the challenge window has closed'],
    ['encoded data inside a record', new WalletRpcError('execution reverted', 3, { data: encoded('format was retired') }), 'format was retired'],
    ['UTF-8 in the reason', new WalletRpcError('execution reverted', 3, encoded('déjà décidé')), 'déjà décidé'],
    ['only the message', new WalletRpcError('execution reverted: already a moderator', 3), 'already a moderator'],
    ['a node message without data', new Error('VM Exception while processing transaction: revert nothing to resolve'), 'nothing to resolve'],
    ['a bare revert', new WalletRpcError('execution reverted', 3), 'no reason given'],
    ['encoded data cut short', new WalletRpcError('execution reverted', 3, encoded('cut').slice(0, 80)), 'no reason given'],
  ])('from %s', (_name, e, reason) => {
    expect(revertReason(e)).toBe(reason);
  });

  it.each([
    ['a declined request', new WalletRpcError('user rejected the request', 4001)],
    ['a transport failure', new WalletRpcError("Couldn't connect to server")],
    ['a word that only contains revert', new Error('irreverted feelings')],
    ['no error object', 'revert: text'],
    ['nothing', null],
  ])('none from %s', (_name, e) => {
    expect(revertReason(e)).toBeNull();
  });
});
