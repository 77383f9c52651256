#!/usr/bin/env python3
"""Writes the bundled example: a plucked-string input and a model that audibly changes it.

examples/example_input.wav  3 s of a Karplus-Strong plucked string (A2, E3, A3), mono 16-bit PCM, 48 kHz.
examples/example.ryk        a tiny WaveNet drive pedal: gain into tanh saturation, then a gentle tone
                            filter (see below). Its loudness metadata is the RMS level (dBFS) of its own
                            output for this input, so render brings the result to -18 dB.
examples/example_cabinet.wav  a designed guitar-cabinet impulse response: a speaker's band-pass with a
                            few resonances and a short decaying tail, 300 ms, mono 32-bit float, 48 kHz.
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


# The example cabinet: biquads of the RBJ cookbook applied to an impulse, in double.
#   high-pass 85 Hz (Q 0.9) and low-pass 4.8 kHz (4th order): the speaker's band
#   +6 dB at 110 Hz (Q 2): the cabinet's thump; -5 dB at 420 Hz (Q 1.4): the boxy middle scooped
#   +5 dB at 2.3 kHz (Q 3) and +3 dB at 3.7 kHz (Q 5): the cone's break-up
# then a few early reflections and a low decaying noise tail, faded out by 300 ms.
CABINET_SECONDS = 0.3


def biquad(kind, freq, q, gain_db=0.0):
    w0 = 2 * math.pi * freq / RATE
    cw, sw = math.cos(w0), math.sin(w0)
    alpha = sw / (2 * q)
    a = 10 ** (gain_db / 40)
    if kind == "highpass":
        b = [(1 + cw) / 2, -(1 + cw), (1 + cw) / 2]
        den = [1 + alpha, -2 * cw, 1 - alpha]
    elif kind == "lowpass":
        b = [(1 - cw) / 2, 1 - cw, (1 - cw) / 2]
        den = [1 + alpha, -2 * cw, 1 - alpha]
    else:  # peaking
        b = [1 + alpha * a, -2 * cw, 1 - alpha * a]
        den = [1 + alpha / a, -2 * cw, 1 - alpha / a]
    return [v / den[0] for v in b], [v / den[0] for v in den]


def filtered(x, coefficients):
    (b0, b1, b2), (_, a1, a2) = coefficients
    y, x1, x2, y1, y2 = [], 0.0, 0.0, 0.0, 0.0
    for v in x:
        out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
        x2, x1, y2, y1 = x1, v, y1, out
        y.append(out)
    return y


def cabinet():
    n = int(RATE * CABINET_SECONDS)
    rng = random.Random(4321)
    x = [0.0] * n
    x[0] = 1.0
    for delay_ms, gain in ((2.9, 0.32), (6.1, -0.21), (11.7, 0.12), (17.3, -0.07)):
        x[int(delay_ms * RATE / 1000)] += gain
    for i in range(int(0.02 * RATE), n):
        x[i] += 0.02 * rng.uniform(-1.0, 1.0) * math.exp(-(i / RATE) / 0.05)
    for stage in (biquad("highpass", 85.0, 0.9), biquad("lowpass", 4800.0, 0.54), biquad("lowpass", 4800.0, 1.31),
                  biquad("peaking", 110.0, 2.0, 6.0), biquad("peaking", 420.0, 1.4, -5.0),
                  biquad("peaking", 2300.0, 3.0, 5.0), biquad("peaking", 3700.0, 5.0, 3.0)):
        x = filtered(x, stage)
    fade = int(0.05 * RATE)
    for i in range(fade):
        x[n - fade + i] *= 0.5 * (1 + math.cos(math.pi * (i + 1) / fade))
    peak = max(abs(v) for v in x)
    return [f32(0.9 * v / peak) for v in x]


def write_float_wav(path, samples):
    data = struct.pack("<%df" % len(samples), *samples)
    fmt = struct.pack("<HHIIHHH", 3, 1, RATE, RATE * 4, 4, 32, 0)
    fact = struct.pack("<I", len(samples))
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"fact" + struct.pack("<I", 4) + fact
    body += b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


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
    write_float_wav(os.path.join(OUT, "example_cabinet.wav"), cabinet())


if __name__ == "__main__":
    main()
