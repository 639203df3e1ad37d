// The page's chain reads, through the in-app wallet's provider. Loaded on
// first use: ethers stays out of the entry script.
import { BrowserProvider, Contract, getAddress } from 'ethers';
import { CHAIN_ID, CONTRACTS, deployed } from './config';
import type { Eip1193Provider } from './wallet-provider';

const NODE_REGISTRY_ABI = ['function endpoints(string kind) view returns (string[])'];

/** Bootstrap addresses of one kind ("KuboMultiaddr", "ReconMultiaddr") from the endpoint registry. */
export async function readBootstrapPeers(provider: Eip1193Provider | null, kind: string): Promise<string[]> {
  if (!provider || !deployed(CONTRACTS.nodeRegistry)) return [];
  const registry = new Contract(CONTRACTS.nodeRegistry, NODE_REGISTRY_ABI, new BrowserProvider(provider, CHAIN_ID));
  const list: unknown = await registry.endpoints(kind);
  return Array.isArray(list) ? list.filter((s): s is string => typeof s === 'string' && s.trim() !== '') : [];
}

/** The Sign-In with Ethereum message for a Ceramic session of 7 days. */
export function signInMessage(address: string, host: string, nonce: string, now: Date): string {
  const expires = new Date(now.getTime() + 7 * 24 * 3600 * 1000);
  return [
    `${host} wants you to sign in with your Ethereum account:`,
    getAddress(address),
    '',
    'Give this application access to some of your data on Ceramic',
    '',
    `URI: did:key:${nonce}`,
    'Version: 1',
    `Chain ID: ${CHAIN_ID}`,
    `Nonce: ${nonce}`,
    `Issued At: ${now.toISOString()}`,
    `Expiration Time: ${expires.toISOString()}`,
    'Resources:',
    '- ceramic://*',
  ].join('\n');
}
