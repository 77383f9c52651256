// The amp chain's stages against the standard WaveNet, in blocks of 16 and 64 frames at 48 kHz:
// the noise gate's detector, the tone stack with every band on, and the convolver with a 500 ms
// (and a 10 s) impulse response. Rounds alternate the model and the stages over the same stretch of noise, so
// that the machine's load weighs on both alike. Counters: each stage's mean block time as a share of
// the model's (*_share), and the convolver's worst block (ir_worst_share): per position in its
// schedule's cycle the fastest of the rounds, the slowest of those positions, against the model's
// median block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include <ryk/effects.h>
#include "model_bench.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The convolver's schedule repeats with its largest level's partition (see convolver.cpp).
int schedule_period(int ir_frames)
{
    int size = 64, first_tap = 64;
    while (first_tap + 6 * size < ir_frames && size < 65536) {
        first_tap += 6 * size;
        size *= 4;
    }
    return size;
}

// Arguments: the block size and the impulse response's length in frames.
void BM_EffectsShare(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    const int ir_frames = static_cast<int>(state.range(1));
    const int cycle_frames = std::max(4096, schedule_period(ir_frames));
    const int blocks = cycle_frames / block;
    const int rounds = cycle_frames > 4096 ? 3 : 12;

    std::mt19937 random(1);
    std::normal_distribution<double> normal;
    std::vector<float> ir(ir_frames);
    for (int i = 0; i < ir_frames; ++i)
        ir[i] = static_cast<float>(normal(random) * std::exp(-8.0 * i / ir_frames) * 0.05);
    std::vector<double> input(cycle_frames), output(cycle_frames);
    std::vector<float> samples(cycle_frames), gains(cycle_frames);
    for (int i = 0; i < cycle_frames; ++i)
        samples[i] = static_cast<float>(input[i] = 0.1 * normal(random));

    auto model = ryk::bench::standard_wavenet();
    model->reset(ryk::bench::sample_rate, block);
    ryk::NoiseGate gate;
    gate.prepare(ryk::bench::sample_rate);
    ryk::GateSettings gate_settings;
    gate_settings.threshold_db = -30.0;
    gate.set(gate_settings);
    ryk::ToneStack tone;
    tone.prepare(ryk::bench::sample_rate);
    tone.set({3.0, -4.0, 5.0, 2.0});
    ryk::Convolver convolver(ir.data(), ir_frames, block);

    std::vector<double> model_blocks, ir_fastest(blocks, 1e9);
    double model_total = 0.0, gate_total = 0.0, tone_total = 0.0, ir_total = 0.0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (int b = 0; b < blocks; ++b) {
                const double* in = input.data() + b * block;
                double* out = output.data() + b * block;
                const auto start = Clock::now();
                model->process(&in, &out, block);
                const double t = seconds_since(start);
                model_blocks.push_back(t);
                model_total += t;
            }
            auto start = Clock::now();
            for (int b = 0; b < blocks; ++b)
                gate.detect(samples.data() + b * block, gains.data() + b * block, block);
            gate_total += seconds_since(start);
            std::vector<float> work = samples;
            start = Clock::now();
            for (int b = 0; b < blocks; ++b)
                tone.process(work.data() + b * block, block);
            tone_total += seconds_since(start);
            for (int b = 0; b < blocks; ++b) {
                const auto block_start = Clock::now();
                convolver.process(samples.data() + b * block, work.data() + b * block, block);
                const double t = seconds_since(block_start);
                ir_fastest[b] = std::min(ir_fastest[b], t);
                ir_total += t;
            }
            benchmark::DoNotOptimize(work.data());
            benchmark::DoNotOptimize(gains.data());
        }
    }
    std::nth_element(model_blocks.begin(), model_blocks.begin() + model_blocks.size() / 2, model_blocks.end());
    const double model_median = model_blocks[model_blocks.size() / 2];
    state.counters["wavenet_block_us"] = model_total / (rounds * blocks) * 1e6;
    state.counters["gate_share"] = gate_total / model_total;
    state.counters["tone_share"] = tone_total / model_total;
    state.counters["ir_share"] = ir_total / model_total;
    state.counters["ir_worst_share"] = *std::max_element(ir_fastest.begin(), ir_fastest.end()) / model_median;
}
// 500 ms and 10 s at 48 kHz.
BENCHMARK(BM_EffectsShare)
    ->Args({16, 24000})
    ->Args({64, 24000})
    ->Args({64, 480000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
