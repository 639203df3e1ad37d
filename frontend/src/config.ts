// The page's compiled-in settings. Endpoints and contract addresses are
// deployment settings (a development run may hand the page its own, see
// deploymentSettings); a contract left at the zero address is treated as not
// deployed, and the page skips what needs it instead of calling nowhere.
import { version } from '../package.json';
import modelIds from './ceramic/model-ids.json';

export const APP_VERSION: string = version;
export const CHAIN_ID = 42161;

export const GATEWAY_ORIGIN = 'https://gateway.quillmarsh.net';
export const GATEWAY_AUTH_BASE = 'https://gateway.quillmarsh.net/qm';
export const CERAMIC_ENDPOINTS = ['https://ceramic.quillmarsh.net', 'https://ceramic-2.quillmarsh.net'];
const PRODUCTION_RPC_URLS = ['https://arb1.arbitrum.io/rpc', 'https://arbitrum-one.publicnode.com'];

export const LOCAL_IPFS_API = 'http://127.0.0.1:15001';
// The network's reviewing node, which the native side peers the local node
// with when the person makes it reachable for pin checks.
export const REVIEW_PEER_ID = '12D3KooWLzkw2s3JHc2q65Fyq39nA515ZGD7eaKSMNsCLE3AJe4o';
export const LOCAL_IPFS_GATEWAY = 'http://127.0.0.1:18080';
export const LOCAL_CERAMIC = 'http://127.0.0.1:15101';

// The catalogue's model stream ids, like contract addresses a deployment
// setting; generated with the models' init events (npm run models).
export const CATALOGUE_MODELS: { release: string; edit: string; format: string } = modelIds;

const ZERO = '0x0000000000000000000000000000000000000000';
const PRODUCTION_CONTRACTS = {
  access: ZERO,
  gates: ZERO,
  moderationLedger: ZERO,
  nodeRegistry: ZERO,
  pinnerRegistry: ZERO,
  roles: ZERO,
  token: ZERO,
  verifierAssigner: ZERO,
  // Where the desktop update manifest's signer is read from.
  updates: ZERO,
};
export type ContractName = keyof typeof PRODUCTION_CONTRACTS;

export interface DeploymentSettings {
  rpcUrls?: string[];
  contracts?: Partial<Record<ContractName, string>>;
}

const ADDRESS = /^0x[0-9a-fA-F]{40}$/;

/**
 * The settings that a development run hands the page (the program's
 * QM_DEPLOYMENT file, as `window.__QM_DEPLOYMENT__`) over the compiled-in
 * ones: JSON-RPC endpoints and contract addresses. What is not a plain
 * http(s) URL or an address is dropped, so a bad file leaves the
 * compiled-in value in force.
 */
export function deploymentSettings(raw: unknown): DeploymentSettings {
  if (typeof raw !== 'object' || raw === null) return {};
  const r = raw as { rpcUrls?: unknown; contracts?: unknown };
  const out: DeploymentSettings = {};
  if (Array.isArray(r.rpcUrls)) {
    const urls = r.rpcUrls.filter((u): u is string => {
      if (typeof u !== 'string') return false;
      try {
        const url = new URL(u);
        return (url.protocol === 'http:' || url.protocol === 'https:') && url.username === '' && url.password === '';
      } catch {
        return false;
      }
    });
    if (urls.length > 0) out.rpcUrls = urls;
  }
  if (typeof r.contracts === 'object' && r.contracts !== null) {
    const given = r.contracts as Record<string, unknown>;
    const contracts: Partial<Record<ContractName, string>> = {};
    for (const name of Object.keys(PRODUCTION_CONTRACTS) as ContractName[]) {
      const a = given[name];
      if (typeof a === 'string' && ADDRESS.test(a)) contracts[name] = a;
    }
    out.contracts = contracts;
  }
  return out;
}

const settings = deploymentSettings((globalThis as { __QM_DEPLOYMENT__?: unknown }).__QM_DEPLOYMENT__);
export const RPC_URLS: string[] = settings.rpcUrls ?? PRODUCTION_RPC_URLS;
export const CONTRACTS: Record<ContractName, string> = { ...PRODUCTION_CONTRACTS, ...settings.contracts };
// The file formats a release may be uploaded in, and added in later; compiled
// in until administrators can set them.
export const ALLOWED_FORMATS: readonly string[] = ['FLAC', 'MP3 320', 'MP3 V0', 'WAV'];

export const OPERATOR_ADDRESS = ZERO;
export const STAFF_ADDRESSES: string[] = [];

export function deployed(address: string): boolean {
  return /^0x[0-9a-fA-F]{40}$/.test(address) && address !== ZERO;
}
