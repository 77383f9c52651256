// The library in JavaScript: createRyk(factory, options) instantiates the WebAssembly module (factory
// is ryk-web.mjs's default export, or ryk-web.js's under Node) and returns an engine whose load()
// gives models. Runs in a page, a worker, an AudioWorklet (no TextEncoder there) and Node. A model's
// process() allocates nothing once reset() has sized it; every failure throws an Error carrying the
// library's own message.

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
  constructor(m, handle) {
    this.m = m;
    this.handle = handle;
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
    this.maxBlock = maxBlock;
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
  // `input` itself) and returns it. Copies element by element, so that a call creates no objects.
  process(input, output = new Float32Array(input.length)) {
    if (this.maxBlock === 0) throw new Error('reset() must come before process()');
    const heap = this.view();
    for (let done = 0; done < input.length; done += this.maxBlock) {
      const n = Math.min(this.maxBlock, input.length - done);
      for (let i = 0; i < n; ++i) heap[i] = input[done + i];
      this.m._ryk_process(this.handle, n);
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
  return {
    level: m.UTF8ToString(m._ryk_isa_level()),
    version: m.UTF8ToString(m._ryk_version()),
    // A model from the text (string) or bytes (Uint8Array, ArrayBuffer) of a model file.
    load(file) {
      const bytes = typeof file === 'string' ? utf8(file) : new Uint8Array(file);
      const at = m._malloc(Math.max(1, bytes.length));
      m.HEAPU8.set(bytes, at);
      const handle = m._ryk_load(at, bytes.length);
      m._free(at);
      if (!handle) throw new Error(m.UTF8ToString(m._ryk_error()));
      return new Model(m, handle);
    },
  };
}
