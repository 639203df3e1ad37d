// Writes the catalogue models' init events to standins/ceramic-models/<Name>.car
// and their stream ids to frontend/src/ceramic/model-ids.json.
// Run from frontend/: npm run models
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { modelEvents, modelIdsJson } from '../../frontend/src/ceramic/model-events';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const { seed } = JSON.parse(readFileSync(join(here, 'settings.json'), 'utf8')) as { seed: string };
const events = await modelEvents(seed);
const carDir = join(root, 'standins', 'ceramic-models');
mkdirSync(carDir, { recursive: true });
for (const e of events) {
  writeFileSync(join(carDir, `${e.name}.car`), e.car);
  console.log(`${e.name} ${e.id}`);
}
writeFileSync(join(root, 'frontend', 'src', 'ceramic', 'model-ids.json'), modelIdsJson(events));
