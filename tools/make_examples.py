#!/usr/bin/env python3
"""Writes the bundled example: a plucked-string input and a model that audibly changes it.

examples/example_input.wav  3 s of a Karplus-Strong plucked string (A2, E3, A3), mono 16-bit PCM, 48 kHz.
examples/example.ryk        a tiny WaveNet drive pedal: gain into tanh saturation, then a gentle tone
                            filter (see below). Its loudness metadata is the RMS level (dBFS) of its own
                            output for this input, so render brings the result to -18 dB.
Pure Python on purpose: the example must be reproducible with nothing installed.
"""
import json
import math
import os
import random
import struct
import wave

RATE = 48000
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "examples")


def plucked_string(seconds=3.0):
    rng = random.Random(1234)
    samples = [0.0] * int(RATE * seconds)
    for start, freq in ((0.0, 110.0), (1.0, 164.81), (2.0, 220.0)):
        period = int(round(RATE / freq))
        ring = [rng.uniform(-1.0, 1.0) for _ in range(period)]
        first = int(start * RATE)
        for i in range(first, len(samples)):
            k = (i - first) % period
            nxt = ring[(k + 1) % period]
            value = ring[k]
            ring[k] = 0.996 * 0.5 * (value + nxt)
            samples[i] += 0.3 * value
    return samples


# The example amp: a small WaveNet of one layer array with one layer of two channels.
#   channel 0, drive: tanh(10 x[t])                       hard, bright saturation
#   channel 1, body:  tanh(1.5 (x[t] + x[t-1] + x[t-2]) / 3)  a softened, lightly driven copy
# The array's head is a 4-tap convolution that mixes the two (70 % drive, 30 % body) through a
# gentle low-pass, the tone control; the last weight, the head scale, sets the output level.
DRIVE, BODY = 10.0, 1.5
TONE = [0.15, 0.35, 0.35, 0.15]  # oldest tap first; sums to 1
MIX = (0.7, 0.3)
HEAD_SCALE = 0.5

WAVENET_CONFIG = {
    "layers": [
        {
            "input_size": 1,
            "condition_size": 1,
            "channels": 2,
            "head": {"out_channels": 1, "kernel_size": len(TONE), "bias": False},
            "kernel_size": 3,
            "dilations": [1],
            "activation": "Tanh",
            "gating_mode": "none",
            "layer1x1": {"active": False, "groups": 1},
        }
    ],
    "head_scale": HEAD_SCALE,
}


def wavenet_weights():
    w = []
    w += [1.0, 1.0]                      # input 1x1: x to both channels
    # dilated convolution, 2 x 2 x 3 taps (row, column, tap; the last tap is the current frame), then bias
    w += [0.0, 0.0, DRIVE, 0.0, 0.0, 0.0]
    w += [BODY / 3, BODY / 3, BODY / 3, 0.0, 0.0, 0.0]
    w += [0.0, 0.0]
    w += [0.0, 0.0]                      # input mixin: the conditioning signal is not used
    w += [MIX[0] * t for t in TONE]      # head: channel 0 taps, then channel 1 taps
    w += [MIX[1] * t for t in TONE]
    w += [HEAD_SCALE]                    # the head scale
    return w


def wavenet_reference(x):
    """What the example model computes, in double precision."""
    y = []
    a0 = [0.0] * 4
    a1 = [0.0] * 4
    for t in range(len(x)):
        xm1 = x[t - 1] if t >= 1 else 0.0
        xm2 = x[t - 2] if t >= 2 else 0.0
        a0 = a0[1:] + [math.tanh(DRIVE * x[t])]
        a1 = a1[1:] + [math.tanh(BODY * (x[t] + xm1 + xm2) / 3)]
        head = sum(MIX[0] * TONE[k] * a0[k] + MIX[1] * TONE[k] * a1[k] for k in range(4))
        y.append(HEAD_SCALE * head)
    return y


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def main():
    os.makedirs(OUT, exist_ok=True)
    signal = plucked_string()
    pcm = [max(-32768, min(32767, int(round(s * 32767)))) for s in signal]
    with wave.open(os.path.join(OUT, "example_input.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % len(pcm), *pcm))

    decoded = [v / 32768.0 for v in pcm]
    out = wavenet_reference(decoded)
    loudness = 10 * math.log10(sum(v * v for v in out) / len(out))
    model = {
        "version": "0.5.0",
        "architecture": "WaveNet",
        "config": WAVENET_CONFIG,
        "weights": [f32(v) for v in wavenet_weights()],
        "sample_rate": RATE,
        "metadata": {"loudness": round(loudness, 3)},
    }
    with open(os.path.join(OUT, "example.ryk"), "w") as f:
        json.dump(model, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
