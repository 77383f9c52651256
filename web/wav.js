// A mono WAV file of 32-bit IEEE floats (format 3), as render writes its outputs.
export function floatWav(samples, rate) {
  const bytes = new ArrayBuffer(44 + 4 * samples.length);
  const v = new DataView(bytes);
  const text = (at, s) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  v.setUint32(4, 36 + 4 * samples.length, true);
  text(8, 'WAVEfmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 3, true); // IEEE float
  v.setUint16(22, 1, true); // one channel
  v.setUint32(24, rate, true);
  v.setUint32(28, 4 * rate, true);
  v.setUint16(32, 4, true);
  v.setUint16(34, 32, true);
  text(36, 'data');
  v.setUint32(40, 4 * samples.length, true);
  new Float32Array(bytes, 44).set(samples);
  return new Blob([bytes], { type: 'audio/wav' });
}

// The channels and rate of a WAV file of integer PCM (8 to 32 bits) or 32/64-bit floats, plain or
// extensible, scaled as the programs read them (a 16-bit sample s is s / 32768); null for anything
// else, which the browser's decoder then reads (Chromium scales 16-bit PCM by 1 / 32767 above zero).
export function readWav(buffer) {
  const v = new DataView(buffer);
  const tag = (at) => String.fromCharCode(...new Uint8Array(buffer, at, 4));
  if (buffer.byteLength < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null;
  let format = null;
  for (let at = 12; at + 8 <= buffer.byteLength;) {
    const size = v.getUint32(at + 4, true);
    if (tag(at) === 'fmt ' && size >= 16) {
      let code = v.getUint16(at + 8, true);
      if (code === 0xfffe && size >= 40) code = v.getUint16(at + 32, true); // the sub-format's first field
      format = { code, channels: v.getUint16(at + 10, true), rate: v.getUint32(at + 12, true),
                 bits: v.getUint16(at + 22, true) };
    } else if (tag(at) === 'data' && format) {
      const { code, channels, bits } = format;
      const width = bits / 8;
      const read = code === 1 && bits === 8 ? (p) => (v.getUint8(p) - 128) / 128
                 : code === 1 && bits === 16 ? (p) => v.getInt16(p, true) / 32768
                 : code === 1 && bits === 24 ? (p) => ((v.getInt8(p + 2) << 16) | v.getUint16(p, true)) / 8388608
                 : code === 1 && bits === 32 ? (p) => v.getInt32(p, true) / 2147483648
                 : code === 3 && bits === 32 ? (p) => v.getFloat32(p, true)
                 : code === 3 && bits === 64 ? (p) => v.getFloat64(p, true) : null;
      if (!read || channels < 1) return null;
      const available = Math.min(size === 0xffffffff ? Infinity : size, buffer.byteLength - at - 8);
      const frames = Math.floor(available / (width * channels));
      const data = Array.from({ length: channels }, () => new Float32Array(frames));
      for (let i = 0; i < frames; ++i)
        for (let c = 0; c < channels; ++c) data[c][i] = read(at + 8 + (i * channels + c) * width);
      return { rate: format.rate, channels: data };
    }
    at += 8 + size + (size & 1);
  }
  return null;
}
