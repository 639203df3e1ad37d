// The catalogue models' JSON schemas as validators compiled at build time.
// The page's content-security policy allows no eval, so ajv cannot compile
// in the page; its standalone code is made here, from the same definitions
// the model events are signed from, and served as the module
// "virtual:model-validators" (one validator per model kind).
import Ajv2020 from 'ajv/dist/2020.js';
import standaloneCode from 'ajv/dist/standalone/index.js';
import { build } from 'esbuild';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { MODEL_KINDS, modelDefinition } from '../src/ceramic/models';

export const MODULE_ID = 'virtual:model-validators';
const RESOLVED_ID = `\0${MODULE_ID}`;
const frontendDir = dirname(dirname(fileURLToPath(import.meta.url)));

/** The validators' module text: plain ESM with ajv's runtime helpers bundled in. */
export async function modelValidatorsCode(): Promise<string> {
  // Strict: a schema keyword ajv does not know fails the build instead of
  // being skipped. Lengths count code points, as the JSON Schema rules say.
  const ajv = new Ajv2020({ strict: true, code: { source: true, esm: true } });
  for (const kind of MODEL_KINDS) ajv.addSchema(modelDefinition(kind).schema, kind);
  const code = standaloneCode(ajv, Object.fromEntries(MODEL_KINDS.map((k) => [k, k])));
  // The generated code still require()s ajv's runtime helpers even as ESM;
  // bundling them in leaves one self-contained module for page and tests alike.
  const out = await build({
    stdin: { contents: code, resolveDir: frontendDir, loader: 'js', sourcefile: MODULE_ID },
    bundle: true,
    format: 'esm',
    platform: 'neutral',
    write: false,
    logLevel: 'silent',
  });
  return out.outputFiles[0]!.text;
}

/** The Vite plugin that serves the module; the catalogue worker needs it in its own build too. */
export function modelValidators(): Plugin {
  return {
    name: 'model-validators',
    resolveId: (id) => (id === MODULE_ID ? RESOLVED_ID : null),
    load: (id) => (id === RESOLVED_ID ? modelValidatorsCode() : null),
  };
}
