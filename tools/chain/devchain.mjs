// A local development chain: ganache on a free loopback port with the fixed
// test accounts, the stand-in contracts deployed. Prints one JSON line
// { url, chainId, mnemonic, accounts, contracts } and runs until SIGTERM or SIGINT.
//   node devchain.mjs [--chain-id N] [--admin ADDRESS]... [--moderator ADDRESS]...
//                     [--format NAME]... [--endpoint KIND=VALUE]... [--contracts DIR]
// Account 0 deploys; without --admin it is the administrator. Each --admin and
// --moderator account gets 100 ether, so it can send what its role sends.
// Without --format the formats the page offers without a chain are allowed
// (FLAC, MP3 320, MP3 V0, WAV), so a first upload can be made at once.
import { createServer } from 'node:net';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { contractsDir, deployAll, DEPLOY_FLAGS, endpointMap, parseArgs } from './deploy.mjs';
import { ethers, loadGanache } from './node-tests.mjs';

// Well-known development phrase: its keys guard nothing.
export const TEST_MNEMONIC = 'test test test test test test test test test test test junk';
export const ACCOUNT_COUNT = 10;
// The chain id the page is built for, so its typed data verifies on this chain.
export const PAGE_CHAIN_ID = 42161;
// The page's own list when no roles contract is deployed (ALLOWED_FORMATS in frontend/src/config.ts).
export const DEFAULT_FORMATS = ['FLAC', 'MP3 320', 'MP3 V0', 'WAV'];
// What a named administrator or moderator holds at least: fees for years of development.
export const ROLE_BALANCE = ethers.parseEther('100');

function freeLoopbackPort() {
  return new Promise((done, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => done(port));
    });
  });
}

export function testAccount(index) {
  return ethers.HDNodeWallet.fromPhrase(TEST_MNEMONIC, undefined, `m/44'/60'/0'/0/${index}`);
}

/** Starts ganache and deploys; `close()` stops it. */
export async function startDevChain({ chainId = PAGE_CHAIN_ID, deploy = {}, dir = contractsDir() } = {}) {
  const ganache = loadGanache();
  const server = ganache.server({
    chain: { chainId },
    wallet: { mnemonic: TEST_MNEMONIC, totalAccounts: ACCOUNT_COUNT },
    logging: { quiet: true },
  });
  // Another process may take the port between the probe and the listen: try a few.
  let port;
  for (let attempt = 0; ; attempt += 1) {
    port = await freeLoopbackPort();
    try {
      await server.listen(port, '127.0.0.1');
      break;
    } catch (e) {
      if (attempt === 4) throw e;
    }
  }
  const url = `http://127.0.0.1:${port}`;
  const provider = new ethers.JsonRpcProvider(url, chainId, { staticNetwork: true, cacheTimeout: -1 });
  const accounts = Array.from({ length: ACCOUNT_COUNT }, (_, i) => testAccount(i).address);
  try {
    const deployer = testAccount(0).connect(provider);
    const contracts = await deployAll(deployer, { ...deploy, dir });
    // Named accounts are usually a person's own wallet, which holds nothing on
    // a fresh chain: without ether every transaction of its role would fail.
    const named = new Set([...(deploy.administrators ?? []), ...(deploy.moderators ?? [])].map((a) => ethers.getAddress(a)));
    for (const account of named) {
      const short = ROLE_BALANCE - (await provider.getBalance(account));
      if (short > 0n) await (await deployer.sendTransaction({ to: account, value: short })).wait();
    }
    return {
      url,
      chainId,
      mnemonic: TEST_MNEMONIC,
      accounts,
      contracts,
      async close() {
        provider.destroy();
        await server.close();
      },
    };
  } catch (e) {
    provider.destroy();
    await server.close();
    throw e;
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const args = parseArgs(process.argv.slice(2), DEPLOY_FLAGS, ['chain-id', 'contracts']);
    const chainId = args['chain-id'] === undefined ? PAGE_CHAIN_ID : Number(args['chain-id']);
    if (!Number.isSafeInteger(chainId) || chainId <= 0) throw new Error(`bad --chain-id: ${args['chain-id']}`);
    const chain = await startDevChain({
      chainId,
      dir: args.contracts ?? contractsDir(),
      deploy: {
        administrators: args.admin,
        moderators: args.moderator,
        formats: args.format.length > 0 ? args.format : DEFAULT_FORMATS,
        endpoints: endpointMap(args.endpoint),
      },
    });
    const { close, ...shown } = chain;
    console.log(JSON.stringify(shown));
    const stop = () => close().then(() => process.exit(0));
    process.once('SIGTERM', stop);
    process.once('SIGINT', stop);
  } catch (e) {
    console.error(e.shortMessage ?? e.message);
    process.exit(1);
  }
}
