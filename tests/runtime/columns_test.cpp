// The kernels whose order of summation is part of the output's bits, at the level in use, against
// scalar statements of those orders: Eigen's matrix-vector product (which the general LSTM shapes
// always used), Linear's fixed-order dot product and the depthwise sums.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <ryk/isa.h>
#include "runtime/kernels/select.h"
#include "test_support.h"

namespace ryk {
namespace {

using test::bits_of;

// Eigen 3.4's column-major product: per row, chains of multiply-adds from zero over blocks of
// columns, added up; fused where the level has FMA, except for the last rows mod 4, which are plain;
// a single row is one dot product summed in turn.
std::vector<float> eigen_order_product(const std::vector<float>& w, int rows, int cols, const std::vector<float>& x,
                                       const std::vector<float>& bias)
{
    const bool fused = test::level_fuses(isa_level());
    std::vector<float> out(static_cast<std::size_t>(rows));
    if (rows == 1) {
        float dot = w[0] * x[0];
        for (int j = 1; j < cols; ++j)
            dot = dot + w[j] * x[j];
        out[0] = (0.0f + dot) + bias[0];
        return out;
    }
    const int block = cols < 128 ? cols : (rows * 4 < 32000 ? 16 : 4);
    for (int r = 0; r < rows; ++r) {
        const bool packed = r < rows - rows % 4 && fused;
        float result = 0.0f;
        for (int j2 = 0; j2 < cols; j2 += block) {
            float chain = 0.0f;
            for (int j = j2; j < std::min(cols, j2 + block); ++j) {
                const float a = w[r + static_cast<std::size_t>(j) * rows];
                chain = packed ? std::fma(a, x[j], chain) : chain + a * x[j];
            }
            result = result + chain;
        }
        out[r] = result + bias[r];
    }
    return out;
}

TEST(ColumnKernels, MatrixVectorKeepsEigensOrder)
{
    const struct {
        int rows, cols;
    } shapes[] = {{1, 1},   {1, 37},   {1, 200},  {2, 5},     {3, 130},  {4, 1},     {5, 17},
                  {12, 39}, {28, 127}, {68, 128}, {148, 300}, {36, 129}, {8004, 130}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.rows << " x " << s.cols);
        const auto w = test::random_weights(static_cast<std::size_t>(s.rows) * s.cols, 5, 1.0f);
        const auto x = test::random_weights(static_cast<std::size_t>(s.cols), 6, 1.0f);
        const auto bias = test::random_weights(static_cast<std::size_t>(s.rows), 7, 1.0f);
        const auto expected = eigen_order_product(w, s.rows, s.cols, x, bias);
        std::vector<float> out(static_cast<std::size_t>(s.rows));
        kernels::active().columns.matrix_vector(w.data(), s.rows, s.cols, x.data(), bias.data(), out.data());
        for (int r = 0; r < s.rows; ++r)
            ASSERT_EQ(bits_of(out[r]), bits_of(expected[r])) << "row " << r;
    }
}

// 16 running sums (pairs of them over 32-value chunks, then one 16-value chunk), folded in halves,
// then the rest in turn; fewer than 16 products in turn.
float fixed_order_dot(const float* a, const float* b, int n)
{
    if (n < 16) {
        float sum = n > 0 ? a[0] * b[0] : 0.0f;
        for (int i = 1; i < n; ++i)
            sum = sum + a[i] * b[i];
        return sum;
    }
    float s0[16], s1[16];
    const int chunks_end = n / 16 * 16, pairs_end = n / 32 * 32;
    for (int l = 0; l < 16; ++l)
        s0[l] = a[l] * b[l];
    if (chunks_end > 16) {
        for (int l = 0; l < 16; ++l)
            s1[l] = a[16 + l] * b[16 + l];
        for (int i = 32; i < pairs_end; i += 32)
            for (int l = 0; l < 16; ++l) {
                s0[l] = s0[l] + a[i + l] * b[i + l];
                s1[l] = s1[l] + a[i + 16 + l] * b[i + 16 + l];
            }
        for (int l = 0; l < 16; ++l)
            s0[l] = s0[l] + s1[l];
        if (chunks_end > pairs_end)
            for (int l = 0; l < 16; ++l)
                s0[l] = s0[l] + a[pairs_end + l] * b[pairs_end + l];
    }
    for (int l = 0; l < 8; ++l)
        s0[l] = s0[l] + s0[l + 8];
    for (int l = 0; l < 4; ++l)
        s0[l] = s0[l] + s0[l + 4];
    float sum = (s0[0] + s0[2]) + (s0[1] + s0[3]);
    for (int i = chunks_end; i < n; ++i)
        sum = sum + a[i] * b[i];
    return sum;
}

TEST(ColumnKernels, DotFramesKeepLinearsFixedOrder)
{
    const auto window = test::random_weights(300, 8, 1.0f);
    for (const int taps : {0, 1, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 80, 100, 200}) {
        SCOPED_TRACE(testing::Message() << taps << " taps");
        const auto kernel = test::random_weights(static_cast<std::size_t>(taps) + 1, 9, 1.0f);
        float out[9];
        kernels::active().columns.dot_frames(kernel.data(), window.data(), taps, 9, out);
        for (int j = 0; j < 9; ++j) // each frame's window starts one value on, so alignment varies
            ASSERT_EQ(bits_of(out[j]), bits_of(fixed_order_dot(kernel.data(), window.data() + j, taps))) << j;
    }
}

// The depthwise sums start from zero (a dilated convolution: -0 products give +0) or from the
// first product (a 1x1 convolution keeps -0), then add tap by tap and the bias.
TEST(ColumnKernels, DepthwiseSumsStartWhereTheBlocksStart)
{
    const float factors[2][3] = {{-1.0f, 2.0f, 0.5f}, {1.0f, 0.0f, 3.0f}};
    const float input[2][3] = {{0.0f, 0.25f, 3.0f}, {-0.0f, -7.0f, 1.5f}};
    const kernels::DepthwiseTap taps[2] = {{factors[0], input[0], 3}, {factors[1], input[1], 3}};
    const float bias[3] = {0.0f, 1.0f, -2.0f};
    const struct {
        const char* name;
        int count;
        bool from_zero;
        const float* bias;
        float expected[3];
    } cases[] = {
        {"one tap from its product", 1, false, nullptr, {-0.0f, 0.5f, 1.5f}},
        {"one tap from zero", 1, true, nullptr, {0.0f, 0.5f, 1.5f}},
        {"two taps and the bias", 2, true, bias, {0.0f, 1.5f, 4.0f}},
        {"no taps: the bias", 0, true, bias, {0.0f, 1.0f, -2.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float out[3] = {9.0f, 9.0f, 9.0f};
        kernels::active().columns.depthwise(kernels::DepthwiseCall{taps, c.count, c.from_zero, c.bias, out, 3, 3, 1});
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ(bits_of(out[r]), bits_of(c.expected[r])) << "row " << r;
    }
}

} // namespace
} // namespace ryk
