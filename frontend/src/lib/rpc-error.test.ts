import { describe, expect, it } from 'vitest';
import { normalizeWalletInvokeError, parseWalletRpcErrorMessage, WalletRpcError } from './rpc-error';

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
