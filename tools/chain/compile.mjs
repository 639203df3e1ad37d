// Compiles the stand-in contracts with the solc-js compiler that ships inside
// the pinned npm package (nothing is fetched) and writes one JSON file per
// deployable contract: { contractName, abi, bytecode }.
//   node compile.mjs SOURCE_DIR OUT_DIR
import { readdirSync, readFileSync, mkdirSync, writeFileSync, renameSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';

const require = createRequire(import.meta.url);
const solc = require('solc');

// The version the lock file pins; a different compiler would change the bytecode.
const COMPILER = '0.8.39';
// ganache 7 knows no hardfork past shanghai.
const EVM_VERSION = 'paris';

export function compile(sourceDir) {
  if (!solc.version().startsWith(`${COMPILER}+`)) throw new Error(`solc ${solc.version()} is not ${COMPILER}`);
  const sources = {};
  for (const name of readdirSync(sourceDir).filter((n) => n.endsWith('.sol')).sort()) {
    sources[name] = { content: readFileSync(join(sourceDir, name), 'utf8') };
  }
  const input = {
    language: 'Solidity',
    sources,
    settings: {
      evmVersion: EVM_VERSION,
      optimizer: { enabled: true, runs: 200 },
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } },
    },
  };
  // No import callback: the sources import only each other.
  const output = JSON.parse(solc.compile(JSON.stringify(input)));
  const problems = (output.errors ?? []).filter((e) => e.severity !== 'info');
  if (problems.length > 0) throw new Error(problems.map((e) => e.formattedMessage).join('\n'));
  const contracts = {};
  for (const file of Object.keys(output.contracts ?? {})) {
    for (const [name, c] of Object.entries(output.contracts[file])) {
      // Abstract contracts and interfaces have no code to deploy.
      if (c.evm.bytecode.object === '') continue;
      contracts[name] = { contractName: name, abi: c.abi, bytecode: `0x${c.evm.bytecode.object}` };
    }
  }
  return contracts;
}

if (process.argv[1] && resolve(process.argv[1]) === resolve(new URL(import.meta.url).pathname)) {
  const [sourceDir, outDir] = process.argv.slice(2);
  if (!sourceDir || !outDir) {
    console.error('usage: node compile.mjs SOURCE_DIR OUT_DIR');
    process.exit(2);
  }
  try {
    const contracts = compile(sourceDir);
    mkdirSync(outDir, { recursive: true });
    for (const [name, c] of Object.entries(contracts)) {
      const path = join(outDir, `${name}.json`);
      writeFileSync(`${path}.tmp`, `${JSON.stringify(c, null, 2)}\n`);
      renameSync(`${path}.tmp`, path);
    }
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
}
