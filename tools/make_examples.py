#!/usr/bin/env python3
"""Writes the bundled example: a plucked-string input and a model that audibly changes it.

examples/example_input.wav  3 s of a Karplus-Strong plucked string (A2, E3, A3), mono 16-bit PCM, 48 kHz.
examples/example.ryk        a Linear model: a 63-tap windowed-sinc low-pass at 1.5 kHz, which takes the
                            bite off the pluck. Its loudness metadata is the RMS level (dBFS) of its own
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


def lowpass_taps(count=63, cutoff=1500.0):
    fc = cutoff / RATE
    mid = (count - 1) / 2
    taps = []
    for n in range(count):
        x = n - mid
        sinc = 2 * fc if x == 0 else math.sin(2 * math.pi * fc * x) / (math.pi * x)
        window = 0.54 - 0.46 * math.cos(2 * math.pi * n / (count - 1))  # Hamming
        taps.append(sinc * window)
    gain = sum(taps)
    return [t / gain for t in taps]  # unity gain at DC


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

    taps = [f32(t) for t in lowpass_taps()]
    decoded = [v / 32768.0 for v in pcm]
    energy = 0.0
    for n in range(len(decoded)):
        acc = 0.0
        for i, t in enumerate(taps):
            if n - i >= 0:
                acc += t * decoded[n - i]
        energy += acc * acc
    loudness = 10 * math.log10(energy / len(decoded))
    model = {
        "version": "0.5.0",
        "architecture": "Linear",
        "config": {"receptive_field": len(taps), "bias": False},
        "weights": taps,
        "sample_rate": RATE,
        "metadata": {"loudness": round(loudness, 3)},
    }
    with open(os.path.join(OUT, "example.ryk"), "w") as f:
        json.dump(model, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
