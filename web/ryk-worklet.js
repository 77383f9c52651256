// The live path: an AudioWorklet processor that runs the model on the audio thread. The page hands
// it the compiled WebAssembly module and the model file's bytes (processorOptions); it instantiates
// the library here (this scope has no fetch, URL, TextDecoder or timers, so the glue gets the module
// through instantiateWasm and a locateFile that is never used) and posts 'ready' or the error before
// the page starts playback. process() allocates nothing. Port messages set the amp chain's parameters
// (gains, gate, tone) and cabinet, the A/B switch and the size of a slimmable model; a cabinet is
// built between render quanta, on this thread, since the worklet shares no memory with the page.
import createRykModule from './ryk-web.mjs';
import { createRyk } from './ryk-api.js';

class RykProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { module, model, size, settings, cabinet } = options.processorOptions;
    this.model = null;
    this.processed = true;
    this.port.onmessage = ({ data }) => {
      if ('processed' in data) this.processed = data.processed;
      if (!this.model) return;
      this.tryTo(() => {
        if ('size' in data) this.model.setSize(data.size);
        if ('settings' in data) for (const [symbol, value] of Object.entries(data.settings)) this.model.set(symbol, value);
        if ('cabinet' in data) {
          if (data.cabinet) this.model.setCabinet(data.cabinet.channels, data.cabinet.name);
          else this.model.clearCabinet();
        }
      });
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
        loaded.setChain(settings, cabinet);
        this.model = loaded;
        this.port.postMessage({ ready: true, level: ryk.level });
      })
      .catch((e) => this.port.postMessage({ error: e.message || String(e) }));
  }

  tryTo(change) {
    try {
      change();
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
    this.model.process(input, out); // runs while the dry signal plays too, so a switch back is seamless
    if (!this.processed) out.set(input);
    return true;
  }
}

registerProcessor('ryk-processor', RykProcessor);
