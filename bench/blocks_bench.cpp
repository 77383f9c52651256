// Throughput of the shared building blocks at the sizes real models use: activations over a
// 16-channel, 64-frame block, and the convolutions over 64-frame blocks. Items are values (activations)
// or frames (convolutions); the convolutions also report GFLOP/s (2 flops per multiply-accumulate).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <random>
#include <vector>

#include "runtime/activations.h"
#include "runtime/conv.h"

namespace {

using namespace ryk;
using namespace ryk::activations;

// Block length shared by the benchmarks here: it sets the columns of the input matrices, the
// frames reserved for and run through the convolutions, and the factor in the item counts.
constexpr int frames = 64;

// Fills the matrix through its flat storage, so row or column order doesn't matter. The range of
// -3 to 3 covers both signs and goes past 1 in magnitude, where Hardtanh clamps; the fixed seed
// repeats the same values from run to run.
Matrix random_matrix(int rows, int cols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    Matrix m(rows, cols);
    for (Eigen::Index i = 0; i < m.size(); ++i)
        m.data()[i] = dist(rng);
    return m;
}

std::vector<float> random_values(long long count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> v(static_cast<std::size_t>(count));
    for (float& x : v)
        x = dist(rng);
    return v;
}

// The position in this list is the benchmark's argument, and the string itself is parsed as the
// JSON activation config.
const char* const kind_names[] = {"Tanh",    "Hardtanh", "Fasttanh",  "ReLU",          "LeakyReLU", "PReLU",
                                  "Sigmoid", "SiLU",     "Hardswish", "LeakyHardtanh", "Softsign"};

// Each pass restores the input first, so every kind sees the same values; the copy is part of the time.
void BM_Activation(benchmark::State& state)
{
    const auto activation = make_activation(parse_activation_config(nlohmann::json(kind_names[state.range(0)])));
    const Matrix input = random_matrix(16, frames, 1);
    Matrix work = input;
    for (auto _ : state) {
        // Without the restore, Tanh would run on its own output and the values would shrink
        // towards zero pass after pass.
        work = input;
        activation->apply_in_place(work.data(), static_cast<int>(work.size()));
        benchmark::DoNotOptimize(work.data());
        // Makes the compiler treat memory as read here, so that it can't drop the writes behind
        // the escaped pointer.
        benchmark::ClobberMemory();
    }
    state.SetLabel(kind_names[state.range(0)]);
    state.SetItemsProcessed(state.iterations() * input.size());
}
// DenseRange includes both ends: 0 to 10 covers the eleven names, and a longer list needs a higher
// upper bound.
BENCHMARK(BM_Activation)->DenseRange(0, 10);

// One slope per channel, as a trained PReLU has, through the flat and the matrix form.
void BM_PReLUPerChannel(benchmark::State& state)
{
    const ActivationPReLU prelu(std::vector<float>(16, 0.05f));
    const bool matrix_form = state.range(0) != 0;
    const Matrix input = random_matrix(16, frames, 1);
    Matrix work = input;
    for (auto _ : state) {
        work = input;
        if (matrix_form)
            prelu.apply_in_place(work);
        else
            prelu.apply_in_place(work.data(), static_cast<int>(work.size()));
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(matrix_form ? "matrix form" : "flat form");
    state.SetItemsProcessed(state.iterations() * input.size());
}
BENCHMARK(BM_PReLUPerChannel)->Arg(0)->Arg(1);

// Arguments: in, out, kernel, dilation, groups.
void BM_DilatedConv(benchmark::State& state)
{
    const int in = static_cast<int>(state.range(0)), out = static_cast<int>(state.range(1));
    const ConvShape shape = ConvShape::dilated(in, out, static_cast<int>(state.range(2)), true,
                                               static_cast<int>(state.range(3)), static_cast<int>(state.range(4)));
    DilatedConv conv;
    // Set up once outside the timed loop: the shape first, then its weights, then room for as many
    // frames as each run passes.
    conv.configure(shape);
    const auto weights = random_values(shape.weights().values, 2);
    WeightCursor cursor(weights, "short");
    conv.load_weights(cursor);
    conv.reserve_frames(frames);
    const Matrix input = random_matrix(in, frames, 3);
    for (auto _ : state) {
        conv.run(input, frames);
        benchmark::DoNotOptimize(conv.output().data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
    // multiply_adds() is scaled here from one frame to a block: at 768, 64 frames give 49152
    // multiply-adds, or 98304 flops a pass. The counter holds the flops of all passes in units of
    // 1e9, and kIsRate divides it by the elapsed time.
    const double macs = static_cast<double>(shape.multiply_adds()) * frames;
    state.counters["GFLOP_per_s"] =
        benchmark::Counter(2.0 * macs * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
// With kernel 3 and dilation 8 a frame reaches (3 - 1) * 8 = 16 frames back; kernel 2 with
// dilation 64 reaches 64, a whole block. The row with 16 groups for 16 channels gives each channel
// its own filter.
BENCHMARK(BM_DilatedConv)
    ->Args({16, 16, 3, 1, 1})
    ->Args({16, 16, 3, 8, 1})
    ->Args({16, 32, 3, 8, 1})
    ->Args({12, 12, 3, 8, 1})
    ->Args({8, 8, 3, 4, 1})
    ->Args({6, 6, 3, 4, 1})
    ->Args({4, 4, 3, 4, 1})
    ->Args({16, 16, 3, 4, 16})
    ->Args({16, 16, 2, 64, 1});

// Arguments: in, out, groups.
void BM_PointwiseConv(benchmark::State& state)
{
    const int in = static_cast<int>(state.range(0)), out = static_cast<int>(state.range(1));
    const ConvShape shape = ConvShape::pointwise(in, out, true, static_cast<int>(state.range(2)));
    PointwiseConv conv(shape);
    const auto weights = random_values(shape.weights().values, 4);
    WeightCursor cursor(weights, "short");
    conv.load_weights(cursor);
    conv.reserve_frames(frames);
    const Matrix input = random_matrix(in, frames, 5);
    for (auto _ : state) {
        conv.run(input, frames);
        benchmark::DoNotOptimize(conv.output().data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
    const double macs = static_cast<double>(shape.multiply_adds()) * frames;
    state.counters["GFLOP_per_s"] =
        benchmark::Counter(2.0 * macs * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
// The last row's 16 groups connect each output channel to just one input channel.
BENCHMARK(BM_PointwiseConv)->Args({16, 16, 1})->Args({8, 8, 1})->Args({16, 16, 16});

} // namespace
