// Writes a catalogue of COUNT signed uploads, as the node's feed would carry
// them, to OUT as {"events": [...]}: the page tests serve it to the page.
// Run with vite-node: vite-node src/test/make-catalogue.ts -- COUNT OUT
import { writeFileSync } from 'node:fs';
import { Wallet } from 'ethers';
import { CATALOGUE_MODELS } from '../config';
import { writer } from './ceramic-events';

const [countText, out] = process.argv.slice(2).filter((a) => a !== '--');
const count = Number(countText);
if (!Number.isSafeInteger(count) || count < 0 || !out) {
  console.error('usage: make-catalogue COUNT OUT');
  process.exit(2);
}
const w = await writer(new Wallet(`0x${'5a'.repeat(32)}`), 11, CATALOGUE_MODELS, new Date(Date.now() - 3600_000));
const events: { id: string; data: string }[] = [];
for (let i = 0; i < count; i += 1) events.push(await w.upload(`album${i}`));
writeFileSync(out, JSON.stringify({ events }));
