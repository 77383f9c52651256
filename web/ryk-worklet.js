// The live path: an AudioWorklet processor that runs the model on the audio thread. The page hands
// it the compiled WebAssembly module and the model file's bytes (processorOptions); it instantiates
// the library here (this scope has no fetch, URL, TextDecoder or timers, so the glue gets the module
// through instantiateWasm and a locateFile that is never used) and posts 'ready' or the error before
// the page starts playback. process() allocates nothing. Port messages set the gains, the A/B switch
// and the size of a slimmable model.
import createRykModule from './ryk-web.mjs';
import { createRyk } from './ryk-api.js';

class RykProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { module, model, size } = options.processorOptions;
    this.model = null;
    this.inputGain = 1;
    this.outputGain = 1;
    this.processed = true;
    this.port.onmessage = ({ data }) => {
      if ('inputGain' in data) this.inputGain = data.inputGain;
      if ('outputGain' in data) this.outputGain = data.outputGain;
      if ('processed' in data) this.processed = data.processed;
      if ('size' in data && this.model) this.trySize(data.size);
    };
    createRyk(createRykModule, {
      locateFile: (path) => path,
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(module, imports).then((instance) => receive(instance, module));
        return {};
      },
    })
      .then((ryk) => {
        const loaded = ryk.load(model);
        if (size !== undefined && size !== null) loaded.setSize(size);
        loaded.reset(sampleRate, 128);
        this.buffer = new Float32Array(128);
        this.model = loaded;
        this.port.postMessage({ ready: true, level: ryk.level });
      })
      .catch((e) => this.port.postMessage({ error: e.message || String(e) }));
  }

  trySize(size) {
    try {
      this.model.setSize(size);
    } catch (e) {
      this.port.postMessage({ error: e.message });
    }
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    const input = inputs[0] && inputs[0][0];
    if (!this.model || !input) {
      out.fill(0);
      return true;
    }
    const x = this.buffer.subarray(0, input.length);
    for (let i = 0; i < input.length; ++i) x[i] = input[i] * this.inputGain;
    this.model.process(x, out); // runs while the dry signal plays too, so a switch back is seamless
    if (!this.processed) out.set(input);
    if (this.outputGain !== 1) for (let i = 0; i < out.length; ++i) out[i] *= this.outputGain;
    return true;
  }
}

registerProcessor('ryk-processor', RykProcessor);
