// The page's chain reads, through the in-app wallet's provider. Loaded on
// first use: ethers stays out of the entry script.
import { BrowserProvider, Contract } from 'ethers';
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
