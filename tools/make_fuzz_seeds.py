#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets and the dictionary of model-file words.

fuzz/corpus/wav_reader/  small WAV files: every encoding the reader accepts, the extensible format,
                         skipped chunks, a short data chunk, and a few refused forms.
fuzz/corpus/model_json/  small model files of every architecture, with exactly the weights they need.
fuzz/corpus/render/      the render target's input: two bytes (little-endian) giving the length of a
                         WAV file, the WAV file, then a model file.
fuzz/model.dict          the words of the model-file format, for the fuzzer's mutations.
Every file is made here, deterministically; nothing is downloaded. Pure Python on purpose.
"""
import json
import math
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FUZZ = os.path.join(HERE, "..", "fuzz")


# --- WAV files -------------------------------------------------------------------------------

def chunk(ident, body, declared=None):
    size = len(body) if declared is None else declared
    pad = b"\0" if len(body) % 2 else b""
    return ident + struct.pack("<I", size) + body + pad


def fmt_body(code, bits, channels=1, rate=48000, extra=b""):
    block = channels * bits // 8
    return struct.pack("<HHIIHH", code, channels, rate, rate * block, block, bits) + extra


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def signal(n):
    return [0.8 * math.sin(2 * math.pi * 3 * t / n) for t in range(n)]


def pcm(values, bits):
    out = b""
    for v in values:
        i = max(-(1 << (bits - 1)), min((1 << (bits - 1)) - 1, int(round(v * (1 << (bits - 1))))))
        out += (i & ((1 << bits) - 1)).to_bytes(bits // 8, "little")
    return out


def floats(values):
    return b"".join(struct.pack("<f", v) for v in values)


def extensible(sub_code, bits):
    guid_tail = bytes.fromhex("000000001000800000aa00389b71")
    ext = struct.pack("<HHI", 22, bits, 4) + struct.pack("<H", sub_code) + guid_tail
    return fmt_body(0xFFFE, bits, extra=ext)


def wav_seeds():
    s = signal(24)
    return {
        "pcm16.wav": riff(chunk(b"fmt ", fmt_body(1, 16)), chunk(b"data", pcm(s, 16))),
        "pcm24.wav": riff(chunk(b"fmt ", fmt_body(1, 24)), chunk(b"data", pcm(s, 24))),
        "pcm32.wav": riff(chunk(b"fmt ", fmt_body(1, 32)), chunk(b"data", pcm(s, 32))),
        "float32.wav": riff(chunk(b"fmt ", fmt_body(3, 32)), chunk(b"data", floats(s))),
        "extensible_pcm16.wav": riff(chunk(b"fmt ", extensible(1, 16)), chunk(b"fact", struct.pack("<I", 24)),
                                     chunk(b"data", pcm(s, 16))),
        "extensible_float.wav": riff(chunk(b"fmt ", extensible(3, 32)), chunk(b"fact", struct.pack("<I", 24)),
                                     chunk(b"data", floats(s))),
        "list_chunk_odd.wav": riff(chunk(b"fmt ", fmt_body(1, 16)), chunk(b"LIST", b"INFOabc"),
                                   chunk(b"data", pcm(s, 16))),
        "fmt18.wav": riff(chunk(b"fmt ", fmt_body(1, 16, extra=b"\0\0")), chunk(b"data", pcm(s, 16))),
        "short_data.wav": riff(chunk(b"fmt ", fmt_body(1, 16)), chunk(b"data", pcm(s[:8], 16), declared=48)),
        "odd_data.wav": riff(chunk(b"fmt ", fmt_body(1, 16)), chunk(b"data", pcm(s[:5], 16) + b"\x01")),
        "stereo.wav": riff(chunk(b"fmt ", fmt_body(1, 16, channels=2)), chunk(b"data", pcm(s, 16))),
        "alaw.wav": riff(chunk(b"fmt ", fmt_body(6, 8)), chunk(b"data", b"\x55" * 8)),
        "pcm8.wav": riff(chunk(b"fmt ", fmt_body(1, 8)), chunk(b"data", b"\x80" * 8)),
        "no_data.wav": riff(chunk(b"fmt ", fmt_body(1, 16))),
    }


# --- model files -----------------------------------------------------------------------------

def weights(n, seed=1):
    # A fixed, varied sequence of small values; 3 decimals keep the files small.
    return [round(0.3 * math.sin(1.7 * (i + 1) * seed), 3) for i in range(n)]


def document(architecture, config, n_weights, sample_rate=48000, **extra):
    doc = {"version": "0.5.0", "architecture": architecture, "config": config, "weights": weights(n_weights)}
    if sample_rate is not None:
        doc["sample_rate"] = sample_rate
    doc.update(extra)
    return doc


def wavenet_layer_weights(a):
    """Weights of one ungrouped layer array, in the order the WaveNet reads them."""
    ch, bn, cond = a["channels"], a.get("bottleneck", a["channels"]), a["condition_size"]
    layers = len(a["dilations"])
    kernels = a.get("kernel_sizes", [a.get("kernel_size")] * layers)
    modes = a.get("gating_mode", "none")
    modes = modes if isinstance(modes, list) else [modes] * layers
    layer1x1 = a.get("layer1x1", {"active": True})["active"]
    head1x1 = a.get("head1x1", {"active": False})
    films = {k: v for k, v in a.items() if k.endswith("_film") and v is not False}
    n = a["input_size"] * ch
    for k, mode in zip(kernels, modes):
        g = 2 * bn if mode != "none" else bn
        n += k * ch * g + g + cond * g
        if layer1x1:
            n += bn * ch + ch
        if head1x1["active"]:
            n += bn * head1x1["out_channels"] + head1x1["out_channels"]
        film_rows = {"conv_pre_film": ch, "conv_post_film": g, "input_mixin_pre_film": cond,
                     "input_mixin_post_film": g, "activation_pre_film": g, "activation_post_film": bn,
                     "layer1x1_post_film": ch, "head1x1_post_film": head1x1.get("out_channels", 0)}
        for name, value in films.items():
            rows = film_rows[name] * (2 if value.get("shift", True) else 1)
            n += cond * rows + rows
    head = a["head"]
    width = head1x1["out_channels"] if head1x1["active"] else bn
    n += head["kernel_size"] * width * head["out_channels"] + (head["out_channels"] if head["bias"] else 0)
    return n


def wavenet_weights(config):
    n = sum(wavenet_layer_weights(a) for a in config["layers"])
    head = config.get("head")
    if head:
        width = config["layers"][-1]["head"]["out_channels"]
        for i, k in enumerate(head["kernel_sizes"]):
            out = head["out_channels"] if i + 1 == len(head["kernel_sizes"]) else head["channels"]
            n += k * width * out + out
            width = out
    return n + 1  # the head scale


def wavenet(config, **extra):
    return document("WaveNet", config, wavenet_weights(config), **extra)


def small_array(**changes):
    a = {"input_size": 1, "condition_size": 1, "channels": 2, "kernel_size": 2, "dilations": [1, 2],
         "activation": "Tanh", "head": {"out_channels": 1, "kernel_size": 1, "bias": True}}
    a.update(changes)
    if "kernel_sizes" in changes:
        del a["kernel_size"]
    return a


def model_seeds():
    linear = document("Linear", {"receptive_field": 4, "bias": True}, 5)
    lstm = document("LSTM", {"num_layers": 1, "input_size": 1, "hidden_size": 2}, 4 * 2 * 3 + 6 * 2 + 3)
    convnet = document("ConvNet", {"channels": 2, "dilations": [1, 2], "batchnorm": False, "activation": "ReLU"},
                       (2 * 2 * 1 + 2) + (2 * 2 * 2 + 2) + 3)
    convnet_bn = document("ConvNet", {"channels": 2, "dilations": [1, 4], "batchnorm": True,
                                      "activation": {"type": "LeakyReLU", "negative_slope": 0.2}},
                          (2 * 2 * 1 + 9) + (2 * 2 * 2 + 9) + 3)
    plain = {"layers": [small_array()], "head_scale": 1.0}
    gated = {"layers": [small_array(channels=4, bottleneck=2, gating_mode=["gated", "blended"],
                                    kernel_sizes=[3, 2], head={"out_channels": 2, "kernel_size": 2,
                                                               "bias": False}),
                        small_array(input_size=4, channels=2, dilations=[4], gating_mode="gated",
                                    secondary_activation="Sigmoid",
                                    activation={"type": "PReLU", "negative_slopes": [0.1, 0.2]})],
             "head_scale": 0.5}
    film = {"layers": [small_array(layer1x1={"active": True, "groups": 1},
                                   head1x1={"active": True, "out_channels": 2, "groups": 1},
                                   conv_pre_film={}, activation_post_film={"shift": False},
                                   head1x1_post_film={"active": True})],
            "head_scale": 1.0}
    post_head = {"layers": [small_array()], "head_scale": 1.0,
                 "head": {"channels": 2, "out_channels": 1, "kernel_sizes": [2, 1], "activation": "ReLU"}}
    slim = {"layers": [small_array(channels=4, slimmable={"method": "slice_channels_uniform",
                                                          "kwargs": {"allowed_channels": [2, 4]}})],
            "head_scale": 1.0}
    condition = document("Linear", {"receptive_field": 2, "bias": False, "out_channels": 1}, 2)
    conditioned = {"layers": [small_array()], "head_scale": 1.0, "condition_dsp": condition}
    container = document("SlimmableContainer",
                         {"submodels": [{"max_value": 0.5, "model": linear}, {"max_value": 1.0, "model": lstm}]}, 0)
    return {
        "linear.ryk": linear,
        "linear_metadata.ryk": document("Linear", {"receptive_field": 2, "bias": False}, 2, sample_rate=None,
                                        metadata={"loudness": -20.0, "input_level_dbu": 12.0}),
        "lstm.ryk": lstm,
        "convnet.ryk": convnet,
        "convnet_batchnorm.ryk": convnet_bn,
        "wavenet.ryk": wavenet(plain),
        "wavenet_gated.ryk": wavenet(gated),
        "wavenet_film.ryk": wavenet(film),
        "wavenet_post_head.ryk": wavenet(post_head),
        "wavenet_slimmable.ryk": wavenet(slim),
        "wavenet_conditioned.ryk": wavenet(conditioned),
        "container.ryk": container,
    }


DICTIONARY = [
    "version", "0.5.0", "0.7.1", "architecture", "config", "weights", "sample_rate", "metadata", "loudness",
    "input_level_dbu", "output_level_dbu", "Linear", "LSTM", "ConvNet", "WaveNet", "SlimmableContainer",
    "receptive_field", "bias", "in_channels", "out_channels", "num_layers", "input_size", "hidden_size",
    "channels", "dilations", "batchnorm", "activation", "groups", "layers", "condition_size", "bottleneck",
    "kernel_size", "kernel_sizes", "gating_mode", "gated", "blended", "none", "secondary_activation", "head",
    "head_size", "head_bias", "head_scale", "groups_input", "groups_input_mixin", "layer1x1", "head1x1",
    "active", "shift", "conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
    "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film", "condition_dsp",
    "slimmable", "method", "slice_channels_uniform", "kwargs", "allowed_channels", "submodels", "max_value",
    "model", "type", "negative_slope", "negative_slopes", "min_val", "max_val", "min_slope", "max_slope",
    "Tanh", "Hardtanh", "Fasttanh", "ReLU", "LeakyReLU", "PReLU", "Sigmoid", "SiLU", "Hardswish",
    "LeakyHardtanh", "Softsign",
]


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def model_text(doc):
    return json.dumps(doc, separators=(",", ":")).encode()


def main():
    corpus = os.path.join(FUZZ, "corpus")
    for target in ("wav_reader", "model_json", "render"):
        shutil.rmtree(os.path.join(corpus, target), ignore_errors=True)
    wavs = wav_seeds()
    models = model_seeds()
    for name, data in wavs.items():
        write(os.path.join(corpus, "wav_reader"), name, data)
    for name, doc in models.items():
        write(os.path.join(corpus, "model_json"), name, model_text(doc))
    # The render seeds: every model with the plain 16-bit file, and a few files with the Linear model.
    render = os.path.join(corpus, "render")
    pairs = [("pcm16.wav", m) for m in models] + [(w, "linear.ryk") for w in
                                                  ("float32.wav", "pcm24.wav", "short_data.wav", "stereo.wav")]
    for wav_name, model_name in pairs:
        wav = wavs[wav_name]
        data = struct.pack("<H", len(wav)) + wav + model_text(models[model_name])
        write(render, wav_name.split(".")[0] + "__" + model_name.split(".")[0], data)
    with open(os.path.join(FUZZ, "model.dict"), "w") as f:
        f.write("# The words of the model-file format, as JSON strings (written by tools/make_fuzz_seeds.py).\n")
        for word in DICTIONARY:
            f.write('"\\"%s\\""\n' % word)
        for token in ("{", "}", "[", "]", ":", ",", "true", "false", "null", "-1", "0", "1e9", "2147483647",
                      "-2147483648", "4294967296", "0.5", "1e400", "65536", "65537", "1048576", "1048577", "524288"):
            f.write('"%s"\n' % token)


if __name__ == "__main__":
    main()
