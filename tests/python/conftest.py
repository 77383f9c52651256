"""Shared by the module's tests: small model files of every architecture with seeded weights of
exactly the length each configuration reads, 32-bit float WAV files, and the built programs.
ctest puts the built module on PYTHONPATH and names the programs in RYK_RENDER and RYK_RENDER_SLIM."""
import json
import os
import struct
import subprocess

import numpy as np
import pytest

SOURCE = os.environ.get("RYK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE_MODEL = os.path.join(SOURCE, "examples", "example.ryk")
EXAMPLE_INPUT = os.path.join(SOURCE, "examples", "example_input.wav")


def document(architecture, config, weights, sample_rate=48000, metadata=None, version="0.5.0"):
    doc = {"version": version, "architecture": architecture, "config": config,
           "weights": [float(w) for w in weights]}
    if sample_rate is not None:
        doc["sample_rate"] = sample_rate
    if metadata is not None:
        doc["metadata"] = metadata
    return doc


def seeded(count, seed, scale=0.5):
    # float32 values, so that the file holds exactly the weights the engine runs
    return np.random.default_rng(seed).uniform(-scale, scale, count).astype(np.float32)


def linear(taps=4, bias=True, seed=1, **extra):
    config = dict({"receptive_field": taps, "bias": bias}, **extra)
    count = taps + bias  # one kernel, whatever the channel counts
    return document("Linear", config, seeded(count, seed))


def lstm(hidden=3, seed=2):
    count = 4 * hidden * (1 + hidden) + 6 * hidden + hidden + 1
    return document("LSTM", {"num_layers": 1, "input_size": 1, "hidden_size": hidden}, seeded(count, seed))


def convnet(channels=3, dilations=(1, 2, 4), seed=3):
    count = sum(2 * channels * (1 if i == 0 else channels) + channels for i in range(len(dilations)))
    count += channels + 1
    config = {"channels": channels, "dilations": list(dilations), "batchnorm": False, "activation": "Tanh"}
    return document("ConvNet", config, seeded(count, seed))


def wavenet_array(input_size, channels, head_size, dilations, kernel=3, head_kernel=1, head_bias=False, allowed=None):
    layer = {"input_size": input_size, "condition_size": 1, "channels": channels,
             "head": {"out_channels": head_size, "kernel_size": head_kernel, "bias": head_bias},
             "kernel_size": kernel, "dilations": list(dilations), "activation": "Tanh", "gating_mode": "none"}
    if allowed is not None:
        layer["slimmable"] = {"method": "slice_channels_uniform", "kwargs": {"allowed_channels": allowed}}
    return layer


def wavenet_weight_count(arrays):
    """Rechannel, then per layer its convolution and bias, input mixin and 1x1 with bias, then the
    head rechannel; the head scale last."""
    count = 1
    for a in arrays:
        c, k, layers = a["channels"], a["kernel_size"], len(a["dilations"])
        head = a["head"]
        count += a["input_size"] * c
        count += layers * (c * c * k + c + c + c * c + c)
        count += c * head["out_channels"] * head["kernel_size"] + (head["out_channels"] if head["bias"] else 0)
    return count


def wavenet(arrays, seed=4, scale=0.4, **extra):
    config = dict({"layers": arrays, "head_scale": 1.0}, **extra)
    return document("WaveNet", config, seeded(wavenet_weight_count(arrays), seed, scale))


def slimmable_wavenet(seed=5):
    return wavenet([wavenet_array(1, 4, 1, [1, 2, 4], allowed=[1, 2, 4])], seed=seed)


def container(seed=6):
    submodels = [{"max_value": 0.5, "model": linear(taps=2, seed=seed)},
                 {"max_value": 1.0, "model": wavenet([wavenet_array(1, 2, 1, [1, 2])], seed=seed + 1)}]
    return document("SlimmableContainer", {"submodels": submodels}, [])


# One small model of every architecture, by name.
ARCHITECTURES = {
    "Linear": lambda: linear(),
    "LSTM": lambda: lstm(),
    "ConvNet": lambda: convnet(),
    "WaveNet": lambda: wavenet([wavenet_array(1, 3, 2, [1, 2], head_kernel=2),
                                wavenet_array(3, 2, 1, [1, 4], head_bias=True)]),
    "SlimmableWaveNet": slimmable_wavenet,
    "SlimmableContainer": container,
}
SLIMMABLE = ("SlimmableWaveNet", "SlimmableContainer")


def write_json(path, doc):
    with open(path, "w") as f:
        json.dump(doc, f)
    return str(path)


@pytest.fixture
def model_file(tmp_path):
    """model_file(doc) or model_file(name): the path of a model file in the test's folder."""
    def make(doc, name="model.ryk"):
        if isinstance(doc, str):
            name, doc = doc + ".ryk", ARCHITECTURES[doc]()
        return write_json(tmp_path / name, doc)
    return make


def write_float_wav(path, samples, rate):
    """samples: (frames,), or (frames, channels) as sound files interleave them."""
    samples = np.asarray(samples, dtype="<f4")
    channels = 1 if samples.ndim == 1 else samples.shape[1]
    data = samples.tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * 4 * channels, 4 * channels, 32)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)
    return str(path)


def read_float_wav(path):
    """The samples of render's output: a 44-byte header, then 32-bit floats."""
    with open(path, "rb") as f:
        return np.frombuffer(f.read()[44:], dtype="<f4")


def read_wav_data(path, channels=1):
    """The 32-bit float samples of any WAV file's data chunk, (frames,) or (frames, channels)."""
    with open(path, "rb") as f:
        riff = f.read()
    at = 12
    while riff[at:at + 4] != b"data":
        at += 8 + struct.unpack("<I", riff[at + 4:at + 8])[0]
    size = struct.unpack("<I", riff[at + 4:at + 8])[0]
    samples = np.frombuffer(riff[at + 8:at + 8 + size], dtype="<f4")
    return samples if channels == 1 else samples.reshape(-1, channels)


def run(program, *args, cwd=None):
    """Runs a built program; returns (status, lines of standard error)."""
    done = subprocess.run([os.environ[program], *map(str, args)], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    return done.returncode, done.stderr.splitlines()


def noise(frames, seed=7, scale=0.5):
    return np.random.default_rng(seed).uniform(-scale, scale, frames)
