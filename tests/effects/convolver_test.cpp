// The convolver against a direct convolution in double precision: the error bound over IR lengths
// that end in each kind of partition, zero latency, block-size and in-place independence, reset,
// and no allocation while processing.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <ryk/effects.h>
#include "test_support.h"

namespace {

// A cabinet-like response: noise under an exponential decay over its length.
std::vector<float> decaying_noise(int frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    std::vector<float> ir(frames);
    for (int i = 0; i < frames; ++i)
        ir[i] = static_cast<float>(normal(random) * std::exp(-4.0 * i / frames));
    return ir;
}

std::vector<float> noise(int frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(frames);
    for (float& v : x)
        v = uniform(random);
    return x;
}

// y[n] for n a multiple of `every` (NaN elsewhere: the reference's cost grows with the IR's length).
std::vector<double> direct_convolution(const std::vector<float>& ir, const std::vector<float>& x, int every = 1)
{
    std::vector<double> y(x.size(), std::numeric_limits<double>::quiet_NaN());
    for (std::size_t n = 0; n < x.size(); n += every) {
        double sum = 0.0;
        const std::size_t taps = std::min(ir.size(), n + 1);
        for (std::size_t i = 0; i < taps; ++i)
            sum += static_cast<double>(ir[i]) * x[n - i];
        y[n] = sum;
    }
    return y;
}

// Runs x through the convolver in blocks cycling through `pattern`.
std::vector<float> convolve(ryk::Convolver& convolver, const std::vector<float>& x, const std::vector<int>& pattern)
{
    std::vector<float> y(x.size());
    std::size_t at = 0;
    for (std::size_t b = 0; at < x.size(); ++b) {
        const int n = std::min<int>(pattern[b % pattern.size()], static_cast<int>(x.size() - at));
        convolver.process(x.data() + at, y.data() + at, n);
        at += n;
    }
    return y;
}

double relative_error_db(const std::vector<float>& got, const std::vector<double>& expected)
{
    double error = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(expected[i]))
            continue;
        error += (got[i] - expected[i]) * (got[i] - expected[i]);
        energy += expected[i] * expected[i];
    }
    return 10.0 * std::log10(error / energy);
}

// Lengths within the direct part, at its end, and ending inside each level (the largest one, of
// 16384-frame blocks, from 32704 on).
TEST(Convolver, MatchesADirectConvolutionWithin100dB)
{
    for (const int length : {1, 37, 64, 65, 448, 449, 2000, 8128, 24000, 40000}) {
        const std::vector<float> ir = decaying_noise(length, 7u + length);
        const std::vector<float> x = noise(length + 3000, 11u);
        ryk::Convolver convolver(ir.data(), length, 300);
        const std::vector<float> y = convolve(convolver, x, {64, 1, 17, 300, 64, 5});
        const double error = relative_error_db(y, direct_convolution(ir, x, 7));
        EXPECT_LT(error, -100.0) << length << " frames";
        RecordProperty("error_db_" + std::to_string(length), std::to_string(error));
    }
}

// A response long enough for the 65536-frame level (from 131008 on), sparse so that the reference
// stays quick: a few hundred taps spread over its length, one at either end of each level.
TEST(Convolver, MatchesADirectConvolutionOfALongSparseResponse)
{
    constexpr int length = 200000;
    std::vector<float> ir(length, 0.0f);
    std::vector<int> taps;
    std::mt19937 random(17u);
    for (int i = 0; i < 300; ++i)
        taps.push_back(static_cast<int>(random() % length));
    for (const int edge : {0, 63, 64, 447, 448, 1983, 1984, 8127, 8128, 32703, 32704, 131007, 131008, length - 1})
        taps.push_back(edge);
    for (const int t : taps)
        ir[t] = static_cast<float>(static_cast<int>(random() % 2001) - 1000) / 1000.0f;
    const std::vector<float> x = noise(length + 2000, 19u);
    std::vector<int> nonzero;
    for (int t = 0; t < length; ++t)
        if (ir[t] != 0.0f)
            nonzero.push_back(t);
    std::vector<double> expected(x.size(), 0.0);
    for (std::size_t n = 0; n < x.size(); ++n)
        for (const int t : nonzero)
            if (static_cast<std::size_t>(t) <= n)
                expected[n] += static_cast<double>(ir[t]) * x[n - t];
    ryk::Convolver convolver(ir.data(), length, 64);
    const double error = relative_error_db(convolve(convolver, x, {64, 7}), expected);
    EXPECT_LT(error, -100.0);
    RecordProperty("error_db_sparse", std::to_string(error));
}

TEST(Convolver, AnImpulseComesOutAtOnce)
{
    const std::vector<float> ir = decaying_noise(3000, 3u);
    for (const int block : {1, 64, 256}) {
        ryk::Convolver convolver(ir.data(), 3000, 256);
        std::vector<float> x(4000, 0.0f);
        x[0] = 1.0f;
        const std::vector<float> y = convolve(convolver, x, {block});
        EXPECT_EQ(y[0], ir[0]);
        double error = 0.0;
        for (int i = 0; i < 3000; ++i)
            error = std::max(error, std::fabs(static_cast<double>(y[i]) - ir[i]));
        EXPECT_LT(error, 1e-5) << block;
        for (int i = 3000; i < 4000; ++i)
            ASSERT_LT(std::fabs(y[i]), 1e-6f) << i;
    }
}

// The schedule follows the stream, not the blocks: any block sizes, in place or not, and a reset
// that starts the stream again give the same bits.
TEST(Convolver, BlocksInPlaceAndResetGiveTheSameBits)
{
    const std::vector<float> ir = decaying_noise(10000, 5u);
    const std::vector<float> x = noise(30000, 13u);
    ryk::Convolver convolver(ir.data(), 10000, 512);
    const std::vector<float> reference = convolve(convolver, x, {64});
    convolver.reset();
    const std::vector<float> odd = convolve(convolver, x, {1, 512, 3, 100, 63, 65});
    convolver.reset();
    std::vector<float> in_place = x;
    for (std::size_t at = 0; at < in_place.size(); at += 100)
        convolver.process(in_place.data() + at, in_place.data() + at, 100);
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(ryk::test::bits_of(odd[i]), ryk::test::bits_of(reference[i])) << i;
        ASSERT_EQ(ryk::test::bits_of(in_place[i]), ryk::test::bits_of(reference[i])) << i;
    }
}

TEST(Convolver, ProcessAllocatesNothing)
{
    if (!ryk::test::NoAllocationScope::available())
        GTEST_SKIP() << "no allocation counter under the address sanitizer";
    const std::vector<float> ir = decaying_noise(40000, 9u);
    ryk::Convolver convolver(ir.data(), 40000, 64);
    const std::vector<float> x = noise(70000, 2u);
    std::vector<float> y(x.size());
    ryk::test::NoAllocationScope scope;
    for (std::size_t at = 0; at + 64 <= x.size(); at += 64)
        convolver.process(x.data() + at, y.data() + at, 64);
    convolver.reset();
    EXPECT_EQ(scope.count(), 0u);
}

TEST(Convolver, RefusesAnEmptyResponseOrBlock)
{
    const float one = 1.0f;
    ryk::test::expect_error<std::invalid_argument>([&] { ryk::Convolver(&one, 0, 64); },
                                                   "An impulse response needs at least one frame");
    ryk::test::expect_error<std::invalid_argument>([&] { ryk::Convolver(&one, 1, 0); },
                                                   "max_block (0) must be positive");
}

} // namespace
