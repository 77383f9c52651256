// ryk-api.js under Node, on the built site (argument: its folder): what the page never does but a
// program using the API may. A reset that fails (here, a block too large to allocate) leaves no
// stream behind, and process() then asks for a reset instead of running on a stream that is gone.
import { createRequire } from 'module';
import { readFileSync } from 'fs';
import assert from 'assert/strict';

const site = process.argv[2];
// The module's Node glue expects CommonJS names.
globalThis.require = createRequire(import.meta.url);
globalThis.__dirname = site;
const { default: factory } = await import(`${site}/ryk-web.mjs`);
const { createRyk } = await import(`${site}/ryk-api.js`);
const ryk = await createRyk(factory, { wasmBinary: readFileSync(`${site}/ryk-web.wasm`) });

const identity = JSON.stringify({ version: '0.5.4', architecture: 'Linear', sample_rate: 48000,
                                  config: { receptive_field: 1, bias: false }, weights: [1.0] });
const model = ryk.load(identity);
model.reset(48000, 128);
assert.deepEqual(Array.from(model.process(new Float32Array([0.5, -0.25]))), [0.5, -0.25]);
assert.throws(() => model.reset(48000, 1e9), /bad_alloc/);
assert.throws(() => model.process(new Float32Array([0.5])), { message: 'reset() must come before process()' });
model.reset(48000, 64);
assert.deepEqual(Array.from(model.process(new Float32Array([0.5]))), [0.5]);
model.free();
console.log('a failed reset leaves no stream to run');
