// The vector tanh, sigmoid and SiLU give exactly the bits of the library's own scalar functions for
// every one of the 2^32 float bit patterns, on the dispatching entry points and on every other level
// this machine can run; where the C library is the one those functions reproduce (glibc 2.36 on
// x86_64), the scalar functions give its bits too. The activations and the LSTM built on them still
// compute the scalar formulas bit for bit. NaN payloads must match too, except for SiLU, where a NaN
// times a NaN keeps whichever payload the compiler's operand order selects: there both NaN is enough.
#include "runtime/vector_math.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "architectures/lstm.h"
#include "runtime/activations.h"
#include "runtime/kernels/glibc_math.h"
#include "test_support.h"

#if defined(__x86_64__) && defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ == 36
#define RYK_REFERENCE_LIBC 1
#include <gnu/libc-version.h>
#endif

namespace ryk {
namespace {

using test::bits_of;

float from_bits(std::uint32_t b)
{
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// The formulas as written, evaluated one element at a time by the library's scalar functions, with
// expf's core fused or not.
float reference_tanh(float x, bool)
{
    return exact_tanhf(x);
}
float reference_sigmoid(float x, bool fused)
{
    return 1.0f / (exact_expf(-x, fused) + 1.0f);
}
float reference_silu(float x, bool fused)
{
    return (1.0f / (exact_expf(-x, fused) + 1.0f)) * x;
}
// The same by the C library, with the build of expf it picks.
void c_library_tanh(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = tanhf(in[i]);
}
void c_library_sigmoid(const float* in, float* out, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = 1.0f / (expf(-in[i]) + 1.0f);
}

struct Checked {
    const char* name;
    float (*reference)(float, bool fused);
    void (*dispatching)(const float*, float*, int);
    void (*on_path)(const float*, float*, int, IsaLevel);
    bool any_nan;                                           // any NaN matches any NaN
    void (*c_library)(const float*, float*, int) = nullptr; // compared where the C library is the reference
};
const Checked tanh_checked = {"tanh", reference_tanh, vector_tanh, vector_tanh, false, c_library_tanh};
const Checked sigmoid_checked = {"sigmoid", reference_sigmoid, vector_sigmoid, vector_sigmoid,
                                 false,     c_library_sigmoid};
const Checked silu_checked = {"SiLU", reference_silu, vector_silu, vector_silu, true};
// The general code that the shortcut for tanh's common range leaves to the other inputs.
void active_tanh_general(const float* in, float* out, int count)
{
    vector_tanh_general(in, out, count, isa_level());
}
const Checked tanh_general_checked = {"tanh (general code)", reference_tanh, active_tanh_general, vector_tanh_general,
                                      false};
// Each input beside another value, so that its vector takes the code for the range of both: beside
// 2 the code for moderate values (which values below 1 otherwise skip), beside 100 the code for a
// saturator driven hard, whatever the input's own size (unless the input is tiny or NaN).
template <int Neighbour> void tanh_beside(const float* in, float* out, int count, IsaLevel path)
{
    std::vector<float> pairs(2 * static_cast<std::size_t>(std::max(count, 0)), static_cast<float>(Neighbour));
    for (int i = 0; i < count; ++i)
        pairs[2 * static_cast<std::size_t>(i)] = in[i];
    vector_tanh(pairs.data(), pairs.data(), 2 * count, path);
    for (int i = 0; i < count; ++i)
        out[i] = pairs[2 * static_cast<std::size_t>(i)];
}
template <int Neighbour> void active_tanh_beside(const float* in, float* out, int count)
{
    tanh_beside<Neighbour>(in, out, count, isa_level());
}
const Checked tanh_moderate_checked = {"tanh (beside 2)", reference_tanh, active_tanh_beside<2>, tanh_beside<2>, false};
const Checked tanh_driven_checked = {"tanh (beside 100)", reference_tanh, active_tanh_beside<100>, tanh_beside<100>,
                                     false};

bool matches(const Checked& checked, float expected, float got)
{
    return bits_of(expected) == bits_of(got) || (checked.any_nan && std::isnan(expected) && std::isnan(got));
}

const IsaLevel all_levels[] = {IsaLevel::BASELINE, IsaLevel::AVX2, IsaLevel::AVX512,
                               IsaLevel::PORTABLE, IsaLevel::NEON, IsaLevel::SIMD128};

// The dispatching entry point, then every other usable level; or the C library.
struct Route {
    enum Kind { DISPATCHING, LEVEL, C_LIBRARY } kind;
    std::string name;
    IsaLevel path;
    bool fused; // the expf the results must match
};

std::vector<Route> routes()
{
    std::vector<Route> result = {{Route::DISPATCHING, std::string("dispatching (") + isa_level_name(isa_level()) + ")",
                                  isa_level(), vector_math_fused_expf()}};
    for (const IsaLevel path : all_levels)
        if (path != isa_level() && isa_level_usable(path))
            result.push_back({Route::LEVEL, isa_level_name(path), path, vector_math_fused_expf(path)});
    return result;
}

// The C library where it is the one the scalar functions reproduce; it takes its FMA build of expf
// on CPUs with FMA and AVX2.
bool c_library_is_reference(bool& fused)
{
#ifdef RYK_REFERENCE_LIBC
    __builtin_cpu_init();
    fused = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return std::strcmp(gnu_get_libc_version(), "2.36") == 0;
#else
    fused = false;
    return false;
#endif
}

void call(const Checked& checked, const Route& route, const float* in, float* out, int count)
{
    if (route.kind == Route::DISPATCHING)
        checked.dispatching(in, out, count);
    else if (route.kind == Route::LEVEL)
        checked.on_path(in, out, count, route.path);
    else
        checked.c_library(in, out, count);
}

struct Mismatches {
    std::uint64_t count = 0;
    std::vector<std::uint32_t> first; // a few offending inputs
};

// Walks all 2^32 bit patterns in chunks shared out to one worker per hardware thread.
void check_every_float(const std::vector<Checked>& functions)
{
    if (std::getenv("RYK_ISA"))
        GTEST_SKIP() << "the run without RYK_ISA checks every usable level";
#ifdef __EMSCRIPTEN__
    GTEST_SKIP() << "WebAssembly without threads would walk 2^32 floats on one core for minutes; the start-up "
                    "self-check and the entry-point tests check this level, and the native suite walks every float";
#endif
    std::vector<Route> all_routes = routes();
    bool c_library_fused = false;
    if (c_library_is_reference(c_library_fused))
        all_routes.push_back({Route::C_LIBRARY, "the C library", IsaLevel::BASELINE, c_library_fused});
    auto applies = [&](const Checked& checked, const Route& route) {
        return route.kind != Route::C_LIBRARY || checked.c_library;
    };
    constexpr std::uint32_t chunk = 1u << 16;
    constexpr std::uint64_t chunks = (1ull << 32) / chunk;
    std::atomic<std::uint64_t> next{0};
    std::mutex merge;
    std::vector<Mismatches> found(functions.size() * all_routes.size());

    auto worker = [&] {
        std::vector<float> in(chunk), expected_for[2] = {std::vector<float>(chunk), std::vector<float>(chunk)},
                                      got(chunk);
        std::vector<Mismatches> local(found.size());
        for (std::uint64_t c; (c = next.fetch_add(1)) < chunks;) {
            for (std::uint32_t i = 0; i < chunk; ++i)
                in[i] = from_bits(static_cast<std::uint32_t>(c * chunk + i));
            // The scalar results with expf plain and fused, kept while the next function shares them.
            float (*computed[2])(float, bool) = {nullptr, nullptr};
            for (std::size_t f = 0; f < functions.size(); ++f) {
                for (std::size_t r = 0; r < all_routes.size(); ++r) {
                    if (!applies(functions[f], all_routes[r]))
                        continue;
                    const bool fused = all_routes[r].fused;
                    std::vector<float>& expected = expected_for[fused];
                    if (computed[fused] != functions[f].reference)
                        for (std::uint32_t i = 0; i < chunk; ++i)
                            expected[i] = functions[f].reference(in[i], fused);
                    computed[fused] = functions[f].reference;
                    call(functions[f], all_routes[r], in.data(), got.data(), static_cast<int>(chunk));
                    if (std::memcmp(expected.data(), got.data(), chunk * sizeof(float)) == 0)
                        continue;
                    Mismatches& m = local[f * all_routes.size() + r];
                    for (std::uint32_t i = 0; i < chunk; ++i)
                        if (!matches(functions[f], expected[i], got[i]) && m.count++ < 8)
                            m.first.push_back(bits_of(in[i]));
                }
            }
        }
        std::lock_guard<std::mutex> lock(merge);
        for (std::size_t k = 0; k < found.size(); ++k) {
            found[k].count += local[k].count;
            found[k].first.insert(found[k].first.end(), local[k].first.begin(), local[k].first.end());
        }
    };
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back(worker);
    for (auto& t : threads)
        t.join();

    for (std::size_t f = 0; f < functions.size(); ++f)
        for (std::size_t r = 0; r < all_routes.size(); ++r) {
            if (!applies(functions[f], all_routes[r]))
                continue;
            const Mismatches& m = found[f * all_routes.size() + r];
            std::cout << functions[f].name << " via " << all_routes[r].name << ": " << m.count
                      << " of 2^32 inputs differ\n";
            std::string examples;
            for (std::size_t i = 0; i < m.first.size() && i < 8; ++i) {
                const std::uint32_t b = m.first[i];
                char text[16];
                std::snprintf(text, sizeof text, " 0x%08x", static_cast<unsigned>(b));
                examples += text;
            }
            EXPECT_EQ(m.count, 0u) << functions[f].name << " via " << all_routes[r].name << ", e.g." << examples;
        }
}

TEST(VectorMathExhaustive, TanhMatchesTheScalarTanhfForEveryFloat)
{
    check_every_float({tanh_checked, tanh_general_checked, tanh_moderate_checked, tanh_driven_checked});
}

TEST(VectorMathExhaustive, SigmoidAndSiLUMatchTheExpfFormulasForEveryFloat)
{
    check_every_float({sigmoid_checked, silu_checked});
}

// expf's table is derived at compile time; here each entry is checked against the C library's exp2l
// rounded once to double, so that a fault in the derivation shows without the exhaustive walk (and
// under the emulators, which skip it). Where long double is no wider than double, exp2 is not
// reliably the nearest double, so the check needs the wider type.
TEST(VectorMathExpTable, EachEntryIsTheNearestDoubleTo2ToTheIOver32)
{
    if (std::numeric_limits<long double>::digits < 64)
        GTEST_SKIP() << "long double is no wider than double here";
    for (int i = 0; i < 32; ++i) {
        const double nearest = static_cast<double>(std::exp2l(i / 32.0L));
        std::uint64_t bits;
        std::memcpy(&bits, &nearest, sizeof bits);
        EXPECT_EQ(kernels::expf_const::tab[i] + (static_cast<std::uint64_t>(i) << 47), bits) << "2^(" << i << "/32)";
    }
}

// A CPU with AVX2 and FMA must get a vector level of its own unless RYK_ISA asks for the baseline:
// if the start-up self-check ever refuses it, the vector code no longer reproduces the scalar
// functions (or the CPU is an emulator that computes AVX2 wrongly). Only the x86-64 baseline runs
// expf's core unfused.
TEST(VectorMathSelection, ReportsTheLevelInUse)
{
    const IsaLevel level = isa_level();
    std::cout << "instruction-set level: " << isa_level_name(level)
              << (vector_math_fused_expf() ? ", expf fused" : ", expf plain") << "\n";
    EXPECT_TRUE(isa_level_usable(level));
    EXPECT_TRUE(isa_level_usable(lowest_isa_level()));
    const char* forced = std::getenv("RYK_ISA");
    for (const IsaLevel named : all_levels) {
        if (forced && std::string(forced) == isa_level_name(named) && isa_level_usable(named)) {
            EXPECT_EQ(level, named);
        }
        if (isa_level_usable(named)) {
            EXPECT_EQ(vector_math_fused_expf(named), test::level_fuses(named)) << isa_level_name(named);
        } else {
            EXPECT_THROW(vector_tanh(nullptr, nullptr, 0, named), std::invalid_argument);
        }
    }
    EXPECT_EQ(vector_math_fused_expf(), vector_math_fused_expf(level));
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        EXPECT_TRUE(isa_level_usable(IsaLevel::AVX2));
        if (!forced || std::string(forced) != "baseline") {
            EXPECT_NE(level, IsaLevel::BASELINE);
        }
    }
#endif
}

// Values that hit every branch, in arrays of every length around the vector widths and at an
// offset from any alignment, in place and out of place.
std::vector<float> tricky_values(std::size_t n)
{
    const float specials[] = {0.0f,   -0.0f,   1e-40f,   -1e-40f,   1e-20f, 0.3f,   -0.9f, 1.0f,
                              -1.5f,  7.8f,    -19.6f,   21.99f,    22.0f,  -30.0f, 88.5f, -88.9f,
                              103.5f, -104.0f, INFINITY, -INFINITY, NAN,    -NAN};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-12.0f, 12.0f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = i % 3 == 0 ? specials[(i / 3) % std::size(specials)] : dist(rng);
    return v;
}

TEST(VectorMathEntryPoints, AnyLengthInPlaceOrNotGivesTheScalarBits)
{
    for (const Route& route : routes())
        for (const Checked& checked : {tanh_checked, tanh_general_checked, sigmoid_checked, silu_checked})
            for (int n = 0; n <= 70; ++n) {
                SCOPED_TRACE(route.name + " " + checked.name + " n=" + std::to_string(n));
                const std::vector<float> values = tricky_values(static_cast<std::size_t>(n) + 1);
                std::vector<float> in_place(values), out(n + 2, 42.0f);
                call(checked, route, values.data() + 1, out.data() + 1, n);        // unaligned
                call(checked, route, in_place.data() + 1, in_place.data() + 1, n); // in place
                EXPECT_EQ(out[0], 42.0f);
                EXPECT_EQ(out[n + 1], 42.0f);
                EXPECT_EQ(in_place[0], values[0]);
                for (int i = 0; i < n; ++i) {
                    const float expected = checked.reference(values[i + 1], route.fused);
                    ASSERT_TRUE(matches(checked, expected, out[i + 1])) << "element " << i << ": " << out[i + 1];
                    ASSERT_TRUE(matches(checked, expected, in_place[i + 1])) << "element " << i;
                }
            }
}

// The fast code for tanh's common ranges runs only where a whole group of vectors lies in one range,
// which the mixed values above never give: here a sweep through the ranges in order (every 97th
// float from 2^-26 to 12, signs alternating), and every value next to a boundary of their branches
// (expm1f's k at 0.5 ln2 and 1.5 ln2, 1, the edges of the ranges, k = 22..23, 9.5) in long arrays of
// values of each range, itself included. The branches often agree to the bit, so a fault shows in
// a few values of many. Short runs of the sweep give calls of every length up to ten 16-float vectors.
TEST(VectorMathEntryPoints, TanhThroughItsCommonRangesGivesTheScalarBits)
{
    const auto check = [](const Route& route, const std::vector<float>& in, const char* what) {
        std::vector<float> out(in.size());
        call(tanh_checked, route, in.data(), out.data(), static_cast<int>(in.size()));
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(bits_of(out[i]), bits_of(reference_tanh(in[i], false)))
                << route.name << ": tanh of 0x" << std::hex << bits_of(in[i]) << " " << what;
    };
    std::vector<float> sweep;
    for (std::uint32_t b = 0x32800000; b < 0x41400000; b += 97)
        sweep.push_back(from_bits(b | (sweep.size() % 2 ? 0x80000000u : 0u)));
    const std::uint32_t edges[] = {0x32800000, 0x3e317218, 0x3f051592, 0x3f800000,
                                   0x40f00000, 0x40f98872, 0x41180000, 0x7f800000};
    const float fillers[] = {0.0f, 0.5f, 2.0f, 100.0f}; // 0: the value itself throughout
    for (const Route& route : routes()) {
        check(route, sweep, "in the sweep");
        // Short runs of neighbours, which share a range: every group size and partial last vector.
        for (std::size_t length = 1; length <= 160; ++length) {
            const auto start = sweep.begin() + static_cast<std::ptrdiff_t>(length * (sweep.size() / 161));
            check(route, std::vector<float>(start, start + static_cast<std::ptrdiff_t>(length)), "in a short run");
        }
        for (const std::uint32_t edge : edges)
            for (std::uint32_t b = edge - 2; b <= edge + 2; ++b)
                for (const std::uint32_t sign : {0u, 0x80000000u})
                    for (const float filler : fillers) {
                        const float x = from_bits(b | sign);
                        std::vector<float> in(300, filler == 0.0f ? x : filler);
                        for (const int at : {0, 37, 200, 299})
                            in[at] = x;
                        check(route, in, filler == 0.0f ? "alone" : "beside another range");
                    }
    }
}

TEST(VectorMathEntryPoints, ActivationsComputeTheScalarFormulas)
{
    struct Case {
        const char* name;
        const Checked& checked;
    };
    const Case cases[] = {{"Tanh", tanh_checked}, {"Sigmoid", sigmoid_checked}, {"SiLU", silu_checked}};
    for (const Case& c : cases)
        for (const int n : {-3, 0, 1, 15, 16, 17, 1000}) {
            SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(n));
            const auto activation =
                activations::make_activation(activations::parse_activation_config(nlohmann::json(c.name)));
            const std::vector<float> values = tricky_values(static_cast<std::size_t>(std::max(n, 0)) + 1);
            std::vector<float> work = values;
            activation->apply_in_place(work.data(), n);
            for (int i = 0; i < n; ++i)
                ASSERT_TRUE(matches(c.checked, c.checked.reference(values[i], vector_math_fused_expf()), work[i]))
                    << "element " << i;
            EXPECT_EQ(bits_of(work[std::max(n, 0)]), bits_of(values[std::max(n, 0)])); // nothing past count
        }
}

// The cell update on every path, over unit counts around the vector widths, with the special values
// in every gate and in the cell state.
TEST(VectorMathEntryPoints, LSTMCellGivesTheScalarBitsOnEveryPath)
{
    for (const Route& route : routes())
        for (const int units : {1, 7, 8, 9, 16, 17, 37}) {
            SCOPED_TRACE(route.name + " units=" + std::to_string(units));
            const std::vector<float> gates = tricky_values(4 * static_cast<std::size_t>(units));
            std::vector<float> cell = tricky_values(static_cast<std::size_t>(units) + 5);
            cell.erase(cell.begin(), cell.begin() + 5);
            std::vector<float> expected_cell = cell, expected_hidden(units), hidden(units + 1, 42.0f);
            for (int k = 0; k < units; ++k) {
                const bool fused = route.fused;
                expected_cell[k] = reference_sigmoid(gates[k], fused) * reference_tanh(gates[2 * units + k], fused) +
                                   reference_sigmoid(gates[units + k], fused) * cell[k];
                expected_hidden[k] =
                    reference_sigmoid(gates[3 * units + k], fused) * reference_tanh(expected_cell[k], fused);
            }
            if (route.kind == Route::DISPATCHING)
                vector_lstm_cell(gates.data(), cell.data(), hidden.data(), units);
            else
                vector_lstm_cell(gates.data(), cell.data(), hidden.data(), units, route.path);
            EXPECT_EQ(hidden[units], 42.0f); // nothing past the units
            for (int k = 0; k < units; ++k) {
                // A NaN product keeps the payload of whichever operand the compiler put first.
                ASSERT_TRUE(matches(silu_checked, expected_cell[k], cell[k])) << "unit " << k << ": " << cell[k];
                ASSERT_TRUE(matches(silu_checked, expected_hidden[k], hidden[k])) << "unit " << k;
            }
        }
}

// A float LSTM step written from the cell equations with per-element tanhf and expf.
TEST(VectorMathEntryPoints, LSTMStepKeepsTheScalarGateBits)
{
    constexpr int input_size = 2, hidden = 37; // not a multiple of any vector width
    const long long count = lstm::LSTM::weight_count(1, input_size, hidden, 1);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
    std::vector<float> weights(static_cast<std::size_t>(count));
    for (float& w : weights)
        w = dist(rng);
    lstm::LSTMLayer layer(input_size, hidden);
    WeightCursor cursor(weights, "short");
    layer.load_weights(cursor);

    std::vector<float> h(layer.hidden(), layer.hidden() + hidden);
    std::vector<float> c(layer.c.data(), layer.c.data() + hidden);
    for (int step = 0; step < 20; ++step) {
        const float x[input_size] = {dist(rng) * 4.0f, dist(rng)};
        std::vector<float> xh(x, x + input_size);
        xh.insert(xh.end(), h.begin(), h.end());
        // The product and sum the layer forms for this shape: per gate a chain of multiply-adds in
        // column order, fused where the level has them, then the bias.
        const bool fused = vector_math_fused_expf();
        Vector gates(layer.w.rows());
        for (Eigen::Index r = 0; r < layer.w.rows(); ++r) {
            float chain = 0.0f;
            for (Eigen::Index j = 0; j < layer.w.cols(); ++j)
                chain = fused ? std::fma(layer.w(r, j), xh[j], chain) : chain + layer.w(r, j) * xh[j];
            gates[r] = (0.0f + chain) + layer.b[r];
        }
        for (int k = 0; k < hidden; ++k)
            c[k] = reference_sigmoid(gates[k], fused) * reference_tanh(gates[2 * hidden + k], fused) +
                   reference_sigmoid(gates[hidden + k], fused) * c[k];
        for (int k = 0; k < hidden; ++k)
            h[k] = reference_sigmoid(gates[3 * hidden + k], fused) * reference_tanh(c[k], fused);

        layer.step(x);
        for (int k = 0; k < hidden; ++k) {
            ASSERT_EQ(bits_of(layer.c[k]), bits_of(c[k])) << "step " << step << " unit " << k;
            ASSERT_EQ(bits_of(layer.hidden()[k]), bits_of(h[k])) << "step " << step << " unit " << k;
        }
    }
}

} // namespace
} // namespace ryk
