// The page: the library's module compiled once here and shared with the engine worker (description,
// plots, offline render) and with each AudioWorklet processor (live playback). The page's thread
// only decodes audio and draws; it never runs the model. window.rykPage exposes the same paths for
// the browser test and the speed figures.
import { floatWav, readWav } from './wav.js';
import { thd, toneLevels } from './analysis.js';

const $ = (id) => document.getElementById(id);
const fallbackRate = 48000; // for a model whose file gives no rate
const state = { module: null, model: null, modelName: '', info: null, rate: fallbackRate, audio: null,
                audioFile: null, context: null, node: null, source: null, stream: null,
                parameters: [], settings: {}, cabinet: null, cabinetFile: null };

function say(text, isError = false) {
  $('message').textContent = text;
  $('message').classList.toggle('error', isError);
}

// The engine worker, behind promises.
const worker = new Worker('engine-worker.js', { type: 'module' });
let nextId = 0;
const pending = new Map();
worker.onmessage = ({ data }) => {
  const { resolve, reject } = pending.get(data.id);
  pending.delete(data.id);
  if (data.error !== undefined) reject(new Error(data.error));
  else resolve(data);
};
worker.onerror = (e) => say(`The engine stopped: ${e.message}`, true);
function ask(type, fields = {}, transfer = []) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    worker.postMessage({ id, type, ...fields }, transfer);
  });
}

async function compileModule() {
  try {
    return await WebAssembly.compileStreaming(fetch('ryk-web.wasm'));
  } catch {
    const response = await fetch('ryk-web.wasm'); // a server that does not say application/wasm
    return WebAssembly.compile(await response.arrayBuffer());
  }
}

const ready = (async () => {
  state.module = await compileModule();
  const { level, version, parameters } = await ask('init', { module: state.module });
  state.parameters = parameters;
  buildChainControls();
  say(`Library ${version} ready (kernels: ${level}). Choose a model file and an audio file.`);
})().catch((e) => say(`The library cannot start here: ${e.message}`, true));

function updateButtons() {
  const live = state.model !== null;
  $('play-file').disabled = !(live && state.audio);
  $('render').disabled = !(live && state.audio);
  $('play-input').disabled = !live || !navigator.mediaDevices;
  $('stop').disabled = !state.node;
}

function showDescription(result) {
  state.info = result.info;
  $('description').textContent = result.tree;
  const share = 100 / result.realtimeFactor;
  $('cost').textContent = `Cost here: ${share < 1 ? share.toFixed(2) : share.toFixed(1)}% of the audio budget ` +
                          `(${result.realtimeFactor.toFixed(1)}x real time in blocks of 128, one core).`;
}

async function loadModel(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  try {
    await ready;
    const result = await ask('load', { bytes: bytes.slice(), fileName: file.name, fallbackRate });
    stop();
    state.model = bytes;
    state.modelName = file.name;
    showDescription(result);
    drawTransfer(result.curve);
    drawHarmonics(result.harmonics);
    const forms = result.info.forms || [];
    $('size-control').hidden = forms.length === 0;
    $('size').value = 1;
    $('size-value').textContent = '1';
    const rateChanged = result.rate !== state.rate;
    state.rate = result.rate;
    say(`Loaded ${file.name}: ${result.info.architecture} at ${state.rate} Hz.`);
    if (state.audioFile && (rateChanged || !state.audio)) await loadAudio(state.audioFile);
    if (state.cabinetFile) await loadCabinet(state.cabinetFile);
  } catch (e) {
    say(`Cannot load ${file.name}: ${e.message}`, true);
  }
  updateButtons();
}

// A WAV file at the model's rate is read as the programs read it; anything else is decoded by the
// browser at the model's rate (decodeAudioData resamples to its context's rate). Several channels
// are mixed to one.
async function decodeAtModelRate(file) {
  const bytes = await file.arrayBuffer();
  const wav = readWav(bytes);
  if (wav && Math.abs(wav.rate - state.rate) <= 0.5) return wav.channels;
  const buffer = await new OfflineAudioContext(1, 1, state.rate).decodeAudioData(bytes);
  return [...Array(buffer.numberOfChannels).keys()].map((c) => buffer.getChannelData(c));
}

async function loadAudio(file) {
  state.audioFile = file;
  try {
    const wav = { channels: await decodeAtModelRate(file) };
    const count = wav.channels.length;
    const mono = count === 1 ? wav.channels[0] : new Float32Array(wav.channels[0].length);
    if (count > 1)
      for (const data of wav.channels) for (let i = 0; i < mono.length; ++i) mono[i] += data[i] / count;
    state.audio = mono;
    const mixed = count > 1 ? `, ${count} channels mixed to one` : '';
    say(`Audio ${file.name}: ${(mono.length / state.rate).toFixed(2)} s at ${state.rate} Hz${mixed}.`);
  } catch (e) {
    state.audio = null;
    say(`Cannot decode ${file.name} as audio: ${e.message || e.name}`, true);
  }
  updateButtons();
}

// The amp chain's controls, made from the library's parameter table; the gains are the Play panel's.
const chainControls = ['gate_threshold', 'bass', 'mid', 'treble', 'presence'];
const gainControls = { 'input-gain': 'input_gain', 'output-gain': 'output_gain' };

function setParameter(symbol, value) {
  state.settings[symbol] = value;
  if (state.node) state.node.port.postMessage({ settings: { [symbol]: value } });
}

function buildChainControls() {
  const box = $('chain-controls');
  for (const symbol of chainControls) {
    const p = state.parameters.find((q) => q.symbol === symbol);
    const id = `chain-${symbol}`;
    const label = document.createElement('label');
    label.htmlFor = id;
    label.textContent = p.name;
    label.title = p.comment;
    const slider = Object.assign(document.createElement('input'), {
      type: 'range', id, min: p.minimum, max: p.maximum, step: symbol === 'gate_threshold' ? 1 : 0.5, value: p.default,
      title: p.comment,
    });
    const shown = document.createElement('output');
    shown.id = `${id}-value`;
    const show = () => {
      const v = Number(slider.value);
      shown.textContent = symbol === 'gate_threshold' && v <= p.minimum ? 'off' : `${v} ${p.unit}`;
    };
    show();
    slider.oninput = () => {
      show();
      setParameter(symbol, Number(slider.value));
    };
    box.append(label, slider, shown);
  }
}

// A cabinet impulse response, decoded as the audio is and checked by the library.
async function loadCabinet(file) {
  state.cabinetFile = file;
  try {
    const cabinet = { name: file.name, channels: await decodeAtModelRate(file) };
    if (state.model) await ask('cabinet', { cabinet });
    state.cabinet = cabinet;
    if (state.node) state.node.port.postMessage({ cabinet });
    const count = cabinet.channels.length;
    $('cabinet').textContent = `Cabinet ${file.name}: ${(1000 * cabinet.channels[0].length / state.rate).toFixed(0)} ms` +
                               `${count > 1 ? `, ${count} channels` : ''}, normalised, at ${state.rate} Hz.`;
  } catch (e) {
    state.cabinet = state.cabinetFile = null;
    if (state.node) state.node.port.postMessage({ cabinet: null });
    $('cabinet').textContent = 'No cabinet impulse response.';
    say(`Cannot use ${file.name} as a cabinet: ${e.message || e.name}`, true);
  }
  $('cabinet-clear').disabled = !state.cabinet;
}

function clearCabinet() {
  state.cabinet = state.cabinetFile = null;
  $('cabinet-file').value = '';
  $('cabinet').textContent = 'No cabinet impulse response.';
  $('cabinet-clear').disabled = true;
  if (state.node) state.node.port.postMessage({ cabinet: null });
}

// A processor for `context`, instantiated and holding the model before it is returned.
async function makeNode(context) {
  if (!context.rykWorklet) context.rykWorklet = context.audioWorklet.addModule('ryk-worklet.js');
  await context.rykWorklet;
  const node = new AudioWorkletNode(context, 'ryk-processor', {
    numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], channelCount: 1, channelCountMode: 'explicit',
    processorOptions: { module: state.module, model: state.model, size: $('size-control').hidden ? null : Number($('size').value),
                        settings: state.settings, cabinet: state.cabinet },
  });
  await new Promise((resolve, reject) => {
    node.port.onmessage = ({ data }) => (data.error ? reject(new Error(data.error)) : resolve());
  });
  node.port.onmessage = ({ data }) => data.error && say(data.error, true);
  // Settings changed while the processor was starting.
  node.port.postMessage({ settings: state.settings, processed: $('processed').checked });
  return node;
}

async function liveContext() {
  if (!state.context || state.context.sampleRate !== state.rate) {
    if (state.context) state.context.close();
    state.context = new AudioContext({ sampleRate: state.rate, latencyHint: 'interactive' });
  }
  await state.context.resume();
  return state.context;
}

async function play(fromInput) {
  stop();
  try {
    const context = await liveContext();
    say('Starting the model on the audio thread…');
    const node = await makeNode(context);
    if (fromInput) {
      state.stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
      });
      state.source = context.createMediaStreamSource(state.stream);
    } else {
      const buffer = context.createBuffer(1, state.audio.length, state.rate);
      buffer.copyToChannel(state.audio, 0);
      state.source = new AudioBufferSourceNode(context, { buffer, loop: true });
      state.source.start();
    }
    state.source.connect(node).connect(context.destination);
    state.node = node;
    const latency = () => {
      $('latency').textContent = `Latency the browser reports: base ${(1000 * context.baseLatency).toFixed(1)} ms, ` +
                                 `output ${(1000 * (context.outputLatency || 0)).toFixed(1)} ms.`;
    };
    latency();
    setTimeout(latency, 1000);
    say(fromInput ? 'Playing live from the input.' : `Playing ${state.audioFile.name} in a loop.`);
  } catch (e) {
    stop();
    say(`Cannot play: ${e.message}`, true);
  }
  updateButtons();
}

function stop() {
  if (state.source) {
    if (state.source.stop) state.source.stop();
    state.source.disconnect();
  }
  if (state.stream) state.stream.getTracks().forEach((t) => t.stop());
  if (state.node) state.node.disconnect();
  state.source = state.stream = state.node = null;
  updateButtons();
}

async function renderFile() {
  say('Rendering…');
  $('render').disabled = true;
  try {
    const started = performance.now();
    const { samples } = await ask('render', { samples: state.audio.slice(), settings: state.settings, cabinet: state.cabinet });
    const seconds = (performance.now() - started) / 1000;
    const link = $('download');
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(floatWav(samples, state.rate));
    link.download = `${state.audioFile.name.replace(/\.[^.]*$/, '')}-${state.modelName.replace(/\.[^.]*$/, '')}.wav`;
    link.textContent = `Download ${link.download}`;
    link.hidden = false;
    link.click();
    say(`Rendered ${(samples.length / state.rate).toFixed(2)} s in ${seconds.toFixed(2)} s.`);
    return samples;
  } catch (e) {
    say(`Cannot render: ${e.message}`, true);
  } finally {
    updateButtons();
  }
}

// The live path without a sound card: the whole signal through the AudioWorklet processor in an
// OfflineAudioContext. Returns the output and the seconds it took.
async function workletRender(samples = state.audio) {
  const context = new OfflineAudioContext(1, samples.length, state.rate);
  const node = await makeNode(context);
  const buffer = context.createBuffer(1, samples.length, state.rate);
  buffer.copyToChannel(samples, 0);
  const source = new AudioBufferSourceNode(context, { buffer });
  source.connect(node).connect(context.destination);
  source.start();
  const started = performance.now();
  const rendered = await context.startRendering();
  return { samples: rendered.getChannelData(0), seconds: (performance.now() - started) / 1000 };
}

// Plots, drawn as `ryk plot` draws them.
function axes(canvas, title) {
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.font = '12px system-ui, sans-serif';
  g.fillStyle = '#1d1d1f';
  g.fillText(title, 10, 16);
  return g;
}

function drawTransfer(curve) {
  const canvas = $('transfer');
  const g = axes(canvas, 'Output against a constant input');
  const peak = Math.max(...curve.map(([, y]) => Math.abs(y)));
  const range = peak > 0 ? peak * 1.1 : 1;
  const left = 50, top = 30, w = canvas.width - 70, h = canvas.height - 60;
  const px = (x) => left + (x + 1) / 2 * w, py = (y) => top + (1 - (y + range) / (2 * range)) * h;
  g.strokeStyle = '#c7c7cc';
  g.strokeRect(left, top, w, h);
  g.fillStyle = '#6e6e73';
  g.fillText('-1', left - 8, top + h + 14);
  g.fillText('1', left + w - 4, top + h + 14);
  g.fillText(range.toPrecision(2), 4, top + 10);
  g.fillText((-range).toPrecision(2), 4, top + h);
  const identity = Math.min(1, range);
  g.setLineDash([5, 4]);
  g.strokeStyle = '#999';
  g.beginPath(); g.moveTo(px(-identity), py(-identity)); g.lineTo(px(identity), py(identity)); g.stroke();
  g.setLineDash([]);
  g.strokeStyle = '#d62728';
  g.lineWidth = 2;
  g.beginPath();
  curve.forEach(([x, y], i) => (i ? g.lineTo(px(x), py(y)) : g.moveTo(px(x), py(y))));
  g.stroke();
  g.lineWidth = 1;
}

const colours = ['#4e79a7', '#59a14f', '#f28e2b', '#e15759'];
function drawHarmonics(levels) {
  const canvas = $('harmonics');
  const g = axes(canvas, 'Output level (dBFS) of each harmonic of 1 kHz');
  g.font = '11px system-ui, sans-serif';
  const top = 10 * Math.ceil(Math.max(...levels.flat()) / 10 + 0.01), bottom = top - 140;
  const left = 50, y0 = 30, w = canvas.width - 60, h = canvas.height - 90;
  const count = levels[0].length, group = w / count, bar = group * 0.8 / levels.length;
  const py = (v) => y0 + (top - Math.max(bottom, v)) / (top - bottom) * h;
  g.strokeStyle = '#c7c7cc';
  g.strokeRect(left, y0, w, h);
  g.fillStyle = '#6e6e73';
  g.fillText(`${top}`, 20, y0 + 10);
  g.fillText(`${bottom}`, 14, y0 + h);
  levels.forEach((l, k) => {
    g.fillStyle = colours[k];
    l.forEach((v, i) => g.fillRect(left + i * group + group * 0.1 + k * bar, py(v), bar * 0.9, y0 + h - py(v)));
    const x = left + k * w / levels.length;
    g.fillRect(x, y0 + h + 30, 10, 10);
    g.fillStyle = '#1d1d1f';
    g.fillText(`${toneLevels[k]} dBFS in: THD ${(100 * thd(l)).toPrecision(2)}%`, x + 14, y0 + h + 40);
  });
  g.fillStyle = '#6e6e73';
  for (let i = 0; i < count; ++i) g.fillText(`${i + 1}`, left + i * group + group / 2 - 3, y0 + h + 14);
}

// Controls.
$('model-file').onchange = (e) => e.target.files[0] && loadModel(e.target.files[0]);
$('audio-file').onchange = (e) => e.target.files[0] && loadAudio(e.target.files[0]);
$('play-file').onclick = () => play(false);
$('play-input').onclick = () => play(true);
$('stop').onclick = () => { stop(); say('Stopped.'); };
$('render').onclick = renderFile;
$('processed').onchange = (e) => state.node && state.node.port.postMessage({ processed: e.target.checked });
for (const [id, symbol] of Object.entries(gainControls))
  $(id).oninput = (e) => {
    $(`${id}-value`).textContent = `${e.target.value} dB`;
    setParameter(symbol, Number(e.target.value));
  };
$('cabinet-file').onchange = (e) => e.target.files[0] && loadCabinet(e.target.files[0]);
$('cabinet-clear').onclick = clearCabinet;
$('size').onchange = async (e) => {
  const size = Number(e.target.value);
  $('size-value').textContent = String(size);
  if (state.node) state.node.port.postMessage({ size });
  try {
    showDescription(await ask('size', { size }));
  } catch (err) {
    say(err.message, true);
  }
};
const drop = $('drop');
drop.ondragover = (e) => { e.preventDefault(); drop.classList.add('over'); };
drop.ondragleave = () => drop.classList.remove('over');
drop.ondrop = async (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  const files = [...e.dataTransfer.files];
  const isAudio = (f) => f.type.startsWith('audio/') || /\.(wav|flac|aiff?|mp3|ogg)$/i.test(f.name);
  for (const f of files.filter((f) => !isAudio(f))) await loadModel(f);
  for (const f of files.filter(isAudio)) await loadAudio(f);
};

window.rykPage = {
  ready,
  state,
  renderFile,
  workletRender,
  benchOffline: (block, seconds) => ask('bench', { block, seconds }),
};
