import { describe, expect, it } from 'vitest';
import { deploymentSettings } from './config';

const A = '0x00000000000000000000000000000000000000a1';

describe('deploymentSettings', () => {
  it.each([
    ['nothing given', undefined, {}],
    ['not an object', 'http://x', {}],
    ['endpoints and addresses', { rpcUrls: ['http://127.0.0.1:8545'], contracts: { roles: A } }, { rpcUrls: ['http://127.0.0.1:8545'], contracts: { roles: A } }],
    [
      'what is not an http(s) URL or an address is dropped',
      { rpcUrls: ['file:///etc/passwd', 'http://u:p@host/', 'not a url', 7, 'https://rpc.example/'], contracts: { roles: '0x12', moderationLedger: A, owner: A } },
      { rpcUrls: ['https://rpc.example/'], contracts: { moderationLedger: A } },
    ],
    ['no usable endpoint keeps the compiled-in list', { rpcUrls: ['ftp://x'] }, {}],
  ])('%s', (_name, raw, want) => {
    expect(deploymentSettings(raw)).toEqual(want);
  });
});
