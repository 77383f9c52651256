// The library in JavaScript: createRyk(factory, options) instantiates the WebAssembly module (factory
// is ryk-web.mjs's default export, or ryk-web.js's under Node) and returns an engine whose load()
// gives models. Runs in a page, a worker, an AudioWorklet (no TextEncoder there) and Node. A model
// plays inside the amp chain (gains, gate, tone stack, cabinet: every stage passes the signal
// untouched at its default); its process() allocates nothing once reset() has sized it. Every failure
// throws an Error carrying the library's own message.

// UTF-8 bytes of a string, where the scope has no TextEncoder.
function utf8(text) {
  if (typeof TextEncoder !== 'undefined') return new TextEncoder().encode(text);
  const bytes = [];
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c < 0x80) bytes.push(c);
    else if (c < 0x800) bytes.push(0xc0 | (c >> 6), 0x80 | (c & 63));
    else if (c < 0x10000) bytes.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    else bytes.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
  }
  return Uint8Array.from(bytes);
}

class Model {
  constructor(m, handle, parameters) {
    this.m = m;
    this.handle = handle;
    this.parameters = parameters;
    this.maxBlock = 0;
  }

  check(status) {
    if (status !== 0) throw new Error(this.m.UTF8ToString(this.m._ryk_error()));
  }

  // Sizes the model for blocks of up to maxBlock frames at `rate` Hz and warms it up.
  // A reset that fails leaves no stream behind: process() then asks for a reset again.
  reset(rate, maxBlock) {
    this.maxBlock = 0;
    this.heap = null; // the buffer moved
    this.check(this.m._ryk_reset(this.handle, rate, maxBlock));
    this.check(this.m._ryk_reset_chain(this.handle, rate));
    this.rate = rate;
    this.maxBlock = maxBlock;
  }

  // Sets the amp chain's parameter `symbol` (see createRyk's `parameters`), taken within its range.
  // Kept across resets; no allocation.
  set(symbol, value) {
    const index = this.parameters.findIndex((p) => p.symbol === symbol);
    if (index < 0) throw new Error(`No parameter is called ${symbol}`);
    this.check(this.m._ryk_set_parameter(this.handle, index, value));
  }

  // The cabinet impulse response from decoded channels (one or two Float32Arrays of one length) at
  // the rate of the last reset(), mixed and normalised as `ryk render --ir` does; `name` is the file
  // that messages name. Allocates. clearCabinet() removes it.
  setCabinet(channels, name) {
    if (this.maxBlock === 0) throw new Error('reset() must come before setCabinet()');
    const frames = channels.length ? channels[0].length : 0;
    const at = this.m._malloc(Math.max(4, 4 * frames * channels.length));
    channels.forEach((data, c) => this.m.HEAPF32.set(data.subarray(0, frames), at / 4 + c * frames));
    const label = utf8(name);
    const text = this.m._malloc(label.length + 1);
    this.m.HEAPU8.set(label, text);
    this.m.HEAPU8[text + label.length] = 0;
    const status = this.m._ryk_set_cabinet(this.handle, at, frames, channels.length, this.rate, text);
    this.m._free(text);
    this.m._free(at);
    this.heap = null; // the memory may have grown
    this.check(status);
  }

  clearCabinet() {
    this.m._ryk_clear_cabinet(this.handle);
  }

  // The whole chain at once: every parameter from `settings` ({ symbol: value }) or its default,
  // and the cabinet ({ channels, name }, as setCabinet takes them) or none. Allocates.
  setChain(settings = {}, cabinet = null) {
    for (const p of this.parameters) this.set(p.symbol, p.symbol in settings ? settings[p.symbol] : p.default);
    if (cabinet) this.setCabinet(cabinet.channels, cabinet.name);
    else this.clearCabinet();
  }

  // The session's buffer in the module's memory, seen anew after the memory grew.
  view() {
    if (!this.heap || this.heap.buffer !== this.m.HEAPF32.buffer) {
      const at = this.m._ryk_buffer(this.handle);
      this.heap = new Float32Array(this.m.HEAPF32.buffer, at, this.maxBlock);
    }
    return this.heap;
  }

  // Runs `input` (any length) through the model into `output` (a new array when not given; may be
  // `input` itself) and returns it. Copies through the model's buffer, a whole block at once (a render
  // quantum) or element by element, so that a call creates no objects.
  process(input, output = new Float32Array(input.length)) {
    if (this.maxBlock === 0) throw new Error('reset() must come before process()');
    const heap = this.view();
    if (input.length === this.maxBlock && output.length === this.maxBlock) {
      heap.set(input);
      this.m._ryk_process_chain(this.handle, this.maxBlock);
      output.set(heap);
      return output;
    }
    for (let done = 0; done < input.length; done += this.maxBlock) {
      const n = Math.min(this.maxBlock, input.length - done);
      for (let i = 0; i < n; ++i) heap[i] = input[done + i];
      this.m._ryk_process_chain(this.handle, n);
      for (let i = 0; i < n; ++i) output[done + i] = heap[i];
    }
    return output;
  }

  // The model's description (as `ryk info --json` gives it), with `isa_level` and
  // `normalization_gain`.
  info() {
    return JSON.parse(this.m.UTF8ToString(this.m._ryk_info(this.handle)));
  }

  // The forms a slimmable model can take (empty for others), each with its `min_size`.
  sizes() {
    return this.info().forms;
  }

  // 0 picks the cheapest form, 1 the full model.
  setSize(size) {
    this.check(this.m._ryk_set_size(this.handle, size));
  }

  // Loudness normalisation as `render` applies it (on by default).
  setNormalize(on) {
    this.m._ryk_set_normalize(this.handle, on ? 1 : 0);
  }

  free() {
    if (this.handle) this.m._ryk_free(this.handle);
    this.handle = 0;
  }
}

// `options` go to the factory: instantiateWasm, locateFile, wasmBinary, print, printErr.
export async function createRyk(factory, options = {}) {
  const m = await factory(options);
  const parameters = JSON.parse(m.UTF8ToString(m._ryk_parameters()));
  return {
    level: m.UTF8ToString(m._ryk_isa_level()),
    version: m.UTF8ToString(m._ryk_version()),
    // The amp chain's parameters: { symbol, name, comment, unit, toggle, minimum, maximum, default,
    // option } each, option being `ryk render`'s (without "--"; "" for none).
    parameters,
    // A model from the text (string) or bytes (Uint8Array, ArrayBuffer) of a model file.
    load(file) {
      const bytes = typeof file === 'string' ? utf8(file) : new Uint8Array(file);
      const at = m._malloc(Math.max(1, bytes.length));
      m.HEAPU8.set(bytes, at);
      const handle = m._ryk_load(at, bytes.length);
      m._free(at);
      if (!handle) throw new Error(m.UTF8ToString(m._ryk_error()));
      return new Model(m, handle, parameters);
    },
  };
}
