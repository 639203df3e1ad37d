// ethers and ganache come from the test-only Node folder beside this one, so
// the two folders share one install of each.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../node-tests/package.json', import.meta.url));

export const ethers = require('ethers');
export const loadGanache = () => require('ganache');
