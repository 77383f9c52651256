#!/usr/bin/env python3
"""Speed of Model.process from Python on the standard WaveNet of ryk_bench (two arrays of ten layers,
dilations 1..512, kernel 3, 16 and 8 channels, Tanh), to set beside `ryk_bench --benchmark_filter=
WaveNet/standard$`. Ten seconds of noise at 48 kHz, in one call and in calls of 64 frames.

    PYTHONPATH=build/test/python python3 bench/python_process.py
"""
import json
import time

import numpy as np

import ryk

RATE = 48000


def array(input_size, channels, head_size, head_bias):
    return {"input_size": input_size, "condition_size": 1, "channels": channels,
            "head": {"out_channels": head_size, "kernel_size": 1, "bias": head_bias},
            "kernel_size": 3, "dilations": [2 ** i for i in range(10)], "activation": "Tanh",
            "gating_mode": "none"}


def weight_count(arrays):
    count = 1  # the head scale
    for a in arrays:
        c, h = a["channels"], a["head"]
        count += a["input_size"] * c + len(a["dilations"]) * (3 * c * c + c + c + c * c + c)
        count += c * h["out_channels"] + (h["out_channels"] if h["bias"] else 0)
    return count


def best_seconds(fn, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()  # CPU time: the machine may be shared
        fn()
        best = min(best, time.process_time() - start)
    return best


def main():
    arrays = [array(1, 16, 8, False), array(16, 8, 1, True)]
    weights = np.random.default_rng(1).uniform(-0.2, 0.2, weight_count(arrays)).astype(np.float32)
    model = ryk.loads(json.dumps({"version": "0.5.0", "architecture": "WaveNet", "sample_rate": RATE,
                                  "config": {"layers": arrays, "head_scale": 1.0}, "weights": weights.tolist()}))
    x = np.random.default_rng(2).uniform(-0.5, 0.5, 10 * RATE).astype(np.float32)
    blocks = [x[i:i + 64] for i in range(0, len(x), 64)]
    model.process(x)  # warm caches and the allocator
    for name, run in (("one call", lambda: model.process(x)),
                      ("64-frame calls", lambda: [model.process(b) for b in blocks])):
        seconds = best_seconds(run)
        print(f"{name:>15}: {len(x) / seconds / 1e6:6.3f} M samples/s, {len(x) / RATE / seconds:6.1f}x real time"
              f" (isa {ryk.isa()})")


if __name__ == "__main__":
    main()
