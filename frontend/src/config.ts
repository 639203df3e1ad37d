// The page's compiled-in settings. Endpoints and contract addresses are
// deployment settings; a contract left at the zero address is treated as not
// deployed, and the page skips what needs it instead of calling nowhere.
import { version } from '../package.json';

export const APP_VERSION: string = version;
export const CHAIN_ID = 42161;

export const GATEWAY_ORIGIN = 'https://gateway.quillmarsh.net';
export const GATEWAY_AUTH_BASE = 'https://gateway.quillmarsh.net/qm';
export const CERAMIC_ENDPOINTS = ['https://ceramic.quillmarsh.net', 'https://ceramic-2.quillmarsh.net'];
export const RPC_URLS = ['https://arb1.arbitrum.io/rpc', 'https://arbitrum-one.publicnode.com'];

export const LOCAL_IPFS_API = 'http://127.0.0.1:15001';
export const LOCAL_IPFS_GATEWAY = 'http://127.0.0.1:18080';
export const LOCAL_CERAMIC = 'http://127.0.0.1:15101';

const ZERO = '0x0000000000000000000000000000000000000000';
export const CONTRACTS = {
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
// The file formats a release may be uploaded in, and added in later; compiled
// in until administrators can set them.
export const ALLOWED_FORMATS: readonly string[] = ['FLAC', 'MP3 320', 'MP3 V0', 'WAV'];

export const OPERATOR_ADDRESS = ZERO;
export const STAFF_ADDRESSES: string[] = [];

export function deployed(address: string): boolean {
  return /^0x[0-9a-fA-F]{40}$/.test(address) && address !== ZERO;
}

// The catalogue's three models on Ceramic, by stream id: deployment settings
// like the contract addresses. Placeholders until the models are deployed.
export const CATALOGUE_MODELS: { release: string; edit: string; format: string } = {
  release: 'k2t6wz4z9kggslve10r1osnk3i3gtcre2fqlpn29hqm47ihie5a7x281unya1t',
  edit: 'k2t6wz4z9kggpvaoew5yra2cwppp0slai9p0553dy4qxns7b6m4mus7q08lxra',
  format: 'k2t6wz4z9kggqckq1j7y7m26xtcaprd8rwc34inpz7jqcgqssabopyxy7ma9t1',
};
