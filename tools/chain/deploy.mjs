// Deploys the stand-in contracts to a running chain and prints their addresses
// as JSON, under the names the page's settings use.
//   node deploy.mjs --rpc URL --key DEPLOYER_KEY [--admin ADDRESS]... [--moderator ADDRESS]...
//                   [--format NAME]... [--endpoint KIND=MULTIADDR]... [--contracts DIR]
// Without --admin the deployer stays the only administrator; with it, the
// deployer sets everything up and then steps down unless it was named.
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ethers } from './node-tests.mjs';

export const DEFAULT_CONTRACTS_DIR = resolve(fileURLToPath(new URL('../../build/contracts', import.meta.url)));

export function contractsDir() {
  return process.env.QM_CONTRACTS_DIR || DEFAULT_CONTRACTS_DIR;
}

export function artifact(name, dir = contractsDir()) {
  return JSON.parse(readFileSync(join(dir, `${name}.json`), 'utf8'));
}

async function deployOne(name, signer, dir, ...args) {
  const a = artifact(name, dir);
  const contract = await new ethers.ContractFactory(a.abi, a.bytecode, signer).deploy(...args);
  await contract.waitForDeployment();
  return contract;
}

async function send(call) {
  const tx = await call;
  await tx.wait();
}

/**
 * Deploys all four and applies the roles, formats and endpoints asked for.
 * `signer` is an ethers signer connected to the chain; answers the addresses.
 */
export async function deployAll(signer, { administrators = [], moderators = [], formats = [], endpoints = {}, dir = contractsDir() } = {}) {
  // Checked before anything is sent: a bad address would otherwise leave half a deployment.
  const admins = [...new Set(administrators.map((a) => ethers.getAddress(a)))];
  const mods = [...new Set(moderators.map((a) => ethers.getAddress(a)))];
  const roles = await deployOne('Roles', signer, dir);
  const rolesAddress = await roles.getAddress();
  const ledger = await deployOne('ModerationLedger', signer, dir, rolesAddress);
  const registry = await deployOne('PinnerRegistry', signer, dir, rolesAddress);
  const registryAddress = await registry.getAddress();
  const assigner = await deployOne('VerifierAssigner', signer, dir, registryAddress);

  const deployer = (await signer.getAddress()).toLowerCase();
  for (const a of mods) await send(roles.promoteModerator(a));
  for (const f of formats) await send(roles.allowFormat(f));
  for (const [kind, list] of Object.entries(endpoints)) await send(registry.setEndpoints(kind, list));
  for (const a of admins) if (a.toLowerCase() !== deployer) await send(roles.addAdministrator(a));
  if (admins.length > 0 && !admins.some((a) => a.toLowerCase() === deployer)) await send(roles.removeAdministrator(deployer));

  return {
    roles: rolesAddress,
    moderationLedger: await ledger.getAddress(),
    pinnerRegistry: registryAddress,
    // The pinner registry also answers the node registry's reads.
    nodeRegistry: registryAddress,
    verifierAssigner: await assigner.getAddress(),
  };
}

/** Options as repeated flags; a flag without a value is an error. */
export function parseArgs(argv, repeated, single) {
  const out = Object.fromEntries(repeated.map((k) => [k, []]));
  for (let i = 0; i < argv.length; i += 1) {
    const flag = argv[i].replace(/^--/, '');
    const value = argv[i + 1];
    if (!argv[i].startsWith('--') || (!repeated.includes(flag) && !single.includes(flag))) throw new Error(`unknown argument: ${argv[i]}`);
    if (value === undefined) throw new Error(`${argv[i]} needs a value`);
    if (repeated.includes(flag)) out[flag].push(value);
    else out[flag] = value;
    i += 1;
  }
  return out;
}

/** "--endpoint KIND=ADDR" flags grouped by kind, in order. */
export function endpointMap(flags) {
  const map = {};
  for (const f of flags) {
    const eq = f.indexOf('=');
    if (eq <= 0) throw new Error(`--endpoint needs KIND=VALUE: ${f}`);
    (map[f.slice(0, eq)] ??= []).push(f.slice(eq + 1));
  }
  return map;
}

export const DEPLOY_FLAGS = ['admin', 'moderator', 'format', 'endpoint'];

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const args = parseArgs(process.argv.slice(2), DEPLOY_FLAGS, ['rpc', 'key', 'contracts']);
    if (!args.rpc || !args.key) throw new Error('usage: node deploy.mjs --rpc URL --key DEPLOYER_KEY [--admin ADDRESS]... [--moderator ADDRESS]... [--format NAME]... [--endpoint KIND=VALUE]... [--contracts DIR]');
    const provider = new ethers.JsonRpcProvider(args.rpc, undefined, { staticNetwork: true, cacheTimeout: -1 });
    const signer = new ethers.Wallet(args.key, provider);
    const addresses = await deployAll(signer, {
      administrators: args.admin,
      moderators: args.moderator,
      formats: args.format,
      endpoints: endpointMap(args.endpoint),
      dir: args.contracts ?? contractsDir(),
    });
    console.log(JSON.stringify(addresses));
    provider.destroy();
  } catch (e) {
    console.error(e.shortMessage ?? e.message);
    process.exit(1);
  }
}
