// What a model does to a signal, as `ryk plot` measures it: the static transfer curve (the output a
// constant input settles to, from -1 to 1) and the harmonics of a 1 kHz sine at four levels, from one
// Blackman-Harris-windowed FFT, each harmonic the power of its whole main lobe. Raw output (no
// loudness normalisation), at the model's rate.

export const toneLevels = [-40, -20, -10, 0];
const tone = 1000, harmonicCount = 10, transferPoints = 129, block = 256, lobeBins = 4;

function settleSamples(info, rate) {
  return info.receptive_field === null ? Math.floor(rate / 4) : info.receptive_field + 64;
}

// Feeds `count` samples of signal(n) (n counts every sample fed since the reset); returns them.
function run(model, count, signal, state) {
  const out = new Float32Array(count);
  const chunk = new Float32Array(block);
  for (let done = 0; done < count; done += block) {
    const n = Math.min(block, count - done);
    for (let i = 0; i < n; ++i) chunk[i] = signal(state.position + i);
    out.set(model.process(chunk.subarray(0, n)), done);
    state.position += n;
  }
  return out;
}

function fft(re, im) { // in place, radix 2
  const n = re.length;
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const a = -2 * Math.PI / len;
    for (let i = 0; i < n; i += len)
      for (let k = 0; k < len / 2; ++k) {
        const wr = Math.cos(a * k), wi = Math.sin(a * k);
        const xr = re[i + k + len / 2] * wr - im[i + k + len / 2] * wi;
        const xi = re[i + k + len / 2] * wi + im[i + k + len / 2] * wr;
        re[i + k + len / 2] = re[i + k] - xr; im[i + k + len / 2] = im[i + k] - xi;
        re[i + k] += xr; im[i + k] += xi;
      }
  }
}

function harmonicLevels(signal, rate) {
  const n = signal.length;
  const re = new Float64Array(n), im = new Float64Array(n);
  let energy = 0;
  for (let i = 0; i < n; ++i) {
    const p = 2 * Math.PI * i / n;
    const w = 0.35875 - 0.48829 * Math.cos(p) + 0.14128 * Math.cos(2 * p) - 0.01168 * Math.cos(3 * p);
    energy += w * w;
    re[i] = w * signal[i];
  }
  fft(re, im);
  const levels = [];
  for (let h = 1; h <= harmonicCount && h * tone < rate / 2; ++h) {
    const centre = Math.round(h * tone * n / rate);
    let power = 0;
    for (let k = Math.max(1, centre - lobeBins); k <= Math.min(n / 2, centre + lobeBins); ++k)
      power += re[k] * re[k] + im[k] * im[k];
    levels.push(Math.max(-200, 20 * Math.log10(Math.sqrt(4 * power / (n * energy)))));
  }
  return levels;
}

export function thd(levels) {
  let power = 0;
  for (let h = 1; h < levels.length; ++h) power += Math.pow(10, (levels[h] - levels[0]) / 10);
  return Math.sqrt(power);
}

// { curve: [[x, y]...], harmonics: [levels per tone level] } of `model` (reset here, left reset for
// blocks of `block` frames at `rate`, normalisation off).
export function analyse(model, info, rate) {
  model.setNormalize(false);
  const hold = settleSamples(info, rate);
  model.reset(rate, block);
  const curve = [];
  const state = { position: 0 };
  for (let k = 0; k < transferPoints; ++k) {
    const x = -1 + 2 * k / (transferPoints - 1);
    const out = run(model, hold, () => x, state);
    curve.push([x, out[out.length - 1]]);
  }
  let length = 1024;
  while (length < rate / 3) length *= 2;
  const harmonics = toneLevels.map((db) => {
    model.reset(rate, block);
    const s = { position: 0 };
    const a = Math.pow(10, db / 20), step = 2 * Math.PI * tone / rate;
    const sine = (n) => a * Math.sin(step * n);
    run(model, hold, sine, s);
    return harmonicLevels(run(model, length, sine, s), rate);
  });
  model.setNormalize(true);
  return { curve, harmonics };
}
