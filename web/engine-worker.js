// The page's engine, in a worker so that loading, analysing and rendering never hold up the page:
// one instance of the library (the WebAssembly module compiled by the page) and the current model.
// Messages carry an id; each reply carries it back with a result or the library's error message.
import createRykModule from './ryk-web.mjs';
import { createRyk } from './ryk-api.js';
import { analyse } from './analysis.js';
import { describeTree } from './describe.js';

let ryk = null;
let model = null;
let rate = 48000;
let name = '';

// Seconds of audio per second of computing, in blocks of `block` frames over `seconds` of noise
// (at least a quarter of a second of computing).
function realtimeFactor(block, seconds) {
  model.reset(rate, block);
  const input = new Float32Array(block).map(() => Math.random() - 0.5);
  const output = new Float32Array(block);
  const blocks = Math.max(1, Math.round(seconds * rate / block));
  let done = 0;
  const start = performance.now();
  let elapsed = 0;
  while (done < blocks || elapsed < 250) {
    for (let i = 0; i < 64; ++i) model.process(input, output);
    done += 64;
    elapsed = performance.now() - start;
  }
  return (done * block / rate) / (elapsed / 1000);
}

function describe() {
  const info = model.info();
  const factor = realtimeFactor(128, 0.5);
  return { info, tree: describeTree(name, info), realtimeFactor: factor };
}

const handlers = {
  async init({ module }) {
    ryk = await createRyk(createRykModule, {
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(module, imports).then((instance) => receive(instance, module));
        return {};
      },
    });
    return { level: ryk.level, version: ryk.version, parameters: ryk.parameters };
  },
  load({ bytes, fileName, fallbackRate }) {
    const loaded = ryk.load(bytes); // throws for a bad file, leaving the current model in place
    if (model) model.free();
    model = loaded;
    name = fileName;
    const info = model.info();
    rate = info.sample_rate || fallbackRate;
    const { curve, harmonics } = analyse(model, info, rate);
    return { ...describe(), rate, curve, harmonics };
  },
  size({ size }) {
    model.setSize(size);
    return describe();
  },
  // The whole signal as render runs it with the same options: blocks of 64 frames, loudness
  // normalised, inside the amp chain. The model is left with the chain at its defaults, so that the
  // plots and the cost stay the model's own.
  render({ samples, settings, cabinet }) {
    model.reset(rate, 64);
    try {
      model.setChain(settings, cabinet);
      const out = model.process(samples);
      return { samples: out, transfer: [out.buffer] };
    } finally {
      model.setChain();
    }
  },
  // The library's checks of a cabinet impulse response, with its messages.
  cabinet({ cabinet }) {
    model.reset(rate, 64);
    try {
      model.setCabinet(cabinet.channels, cabinet.name);
    } finally {
      model.clearCabinet();
    }
    return {};
  },
  bench({ block, seconds }) {
    return { realtimeFactor: realtimeFactor(block, seconds) };
  },
};

self.onmessage = async ({ data }) => {
  try {
    const { transfer = [], ...result } = await handlers[data.type](data);
    self.postMessage({ id: data.id, ...result }, transfer);
  } catch (e) {
    self.postMessage({ id: data.id, error: e.message || String(e) });
  }
};
