// ryk-api.js under Node, on the built site (argument: its folder): what the page never does but a
// program using the API may. A reset that fails (here, a block too large to allocate) leaves no
// stream behind, and process() then asks for a reset instead of running on a stream that is gone.
// The amp chain's settings are taken within their ranges, kept across resets, and wrong ones refused.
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
console.log('a failed reset leaves no stream to run');

// The amp chain through the API: a value beyond its range is taken at the limit and kept across a
// reset; the library's own messages for a wrong name, a cabinet before any reset and one of three channels.
model.set('output_gain', 100); // +40 dB at most: a gain of 100
model.reset(48000, 64);
assert.deepEqual(Array.from(model.process(new Float32Array([0.5]))), [50]);
assert.throws(() => model.set('volume', 1), { message: 'No parameter is called volume' });
const three = [0, 1, 2].map(() => new Float32Array([1, 0]));
assert.throws(() => model.setCabinet(three, 'three.wav'),
              { message: 'The impulse response three.wav has 3 channels: it must be mono or stereo' });
model.setChain();
assert.deepEqual(Array.from(model.process(new Float32Array([0.5]))), [0.5]);
model.free();
const fresh = ryk.load(identity);
assert.throws(() => fresh.setCabinet([new Float32Array([1])], 'cab.wav'),
              { message: 'reset() must come before setCabinet()' });
fresh.free();
console.log('the chain takes its settings within range and refuses wrong ones with their messages');
