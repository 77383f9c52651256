// Activation element functions, their in-place forms, the configuration parser and the registry.
#include "runtime/activations.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace ryk::activations {
namespace {

using nlohmann::json;
using ryk::test::bits_of;
using ryk::test::expect_error;

// Checks activations from three sides: the values and exact bits that apply_in_place leaves in an
// array, the fields that parse_activation_config fills from JSON, and the instances that
// make_activation hands back for them. Element tests fetch shared instances from
// activation_registry() by name and send single floats through apply_one, whose results also serve
// as the reference for whole arrays. PReLU and LeakyHardTanh take parameters and have no registry
// entry, so the tests construct them directly. Tables drive most loops. The names below feed the
// array test and the factory test, which also compares their number with the registry's size, so
// the two must change together.
const char* const singleton_names[] = {"Tanh",    "Hardtanh", "Fasttanh",  "ReLU",    "LeakyReLU",
                                       "Sigmoid", "SiLU",     "Hardswish", "Softsign"};

// Takes x by value, so the in-place call overwrites this copy and the caller can go on using its
// own x, as the oddness test does with x and -x. The count of 1 makes the element the first of its
// array, so a PReLU applies its first slope here.
float apply_one(const Activation& activation, float x)
{
    activation.apply_in_place(&x, 1);
    return x;
}

// Expected values come from the functions' definitions evaluated in double precision (or exact
// values where the definition gives them), not from this implementation.
struct ElementCase {
    // Doubles as the registry key, so it must match a registered name exactly, case included.
    const char* name;
    float x;
    double expected;
    // Largest absolute difference allowed. Zero demands the exact value, which suits results that
    // float holds exactly, such as Softsign at -3: -3 / (3 + 1) = -0.75.
    double tolerance;
};
// The Fasttanh rows follow its rational formula, not the true tanh: at 1 it gives 6.6254715 /
// 8.6966313, about 0.76184, where tanh(1) is about 0.76159. For large inputs the ratio approaches
// 0.82122666 / 0.8146427, about 1.00808, hence results above 1. Hardswish at -4 clamps its factor
// to 0, and 0 times -4 is -0.0, so the sign in that row matters. NaN fails ReLU's comparison with
// zero and so gives 0.
const ElementCase element_cases[] = {
    {"Tanh", 0.5f, std::tanh(0.5), 1e-7},
    {"Tanh", -3.0f, std::tanh(-3.0), 1e-7},
    {"Hardtanh", -2.0f, -1.0, 0.0},
    {"Hardtanh", 0.25f, 0.25, 0.0},
    {"Hardtanh", 7.0f, 1.0, 0.0},
    {"Fasttanh", 0.0f, 0.0, 0.0},
    {"Fasttanh", 1.0f, 0.7618435, 1e-7},
    {"Fasttanh", 10.0f, 1.00033, 1e-5},
    {"Fasttanh", 10000.0f, 1.008068, 1e-6},
    {"ReLU", -1.5f, 0.0, 0.0},
    {"ReLU", 2.5f, 2.5, 0.0},
    {"ReLU", std::numeric_limits<float>::quiet_NaN(), 0.0, 0.0},
    {"LeakyReLU", -2.0f, -0.02, 1e-9},
    {"LeakyReLU", 3.0f, 3.0, 0.0},
    {"Sigmoid", 0.0f, 0.5, 0.0},
    {"Sigmoid", 2.0f, 1.0 / (1.0 + std::exp(-2.0)), 1e-7},
    {"SiLU", 1.0f, 1.0 / (1.0 + std::exp(-1.0)), 1e-7},
    {"SiLU", -2.0f, -2.0 / (1.0 + std::exp(2.0)), 1e-7},
    {"Hardswish", -4.0f, -0.0, 0.0},
    {"Hardswish", -1.0f, -0.33333334, 1e-8},
    {"Hardswish", 1.0f, 0.6666667, 1e-7},
    {"Hardswish", 3.0f, 3.0, 0.0},
    {"Hardswish", 4.0f, 4.0, 0.0},
    {"Hardswish", 100.0f, 100.0, 0.0},
    {"Softsign", 1.0f, 0.5, 0.0},
    {"Softsign", -3.0f, -0.75, 0.0},
};

TEST(ActivationElements, MatchTheirDefinitions)
{
    for (const auto& c : element_cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.x));
        const float y = apply_one(*activation_registry().at(c.name), c.x);
        EXPECT_NEAR(y, c.expected, c.tolerance);
        // EXPECT_NEAR takes -0.0 and 0.0 as equal, so the sign is checked apart: ReLU at -1.5 must
        // give +0.0, while Hardswish at -4 must give -0.0.
        EXPECT_EQ(std::signbit(y), std::signbit(c.expected));
    }
}

TEST(ActivationElements, FastTanhIsOddAndUnclamped)
{
    const auto& fast_tanh = *activation_registry().at("Fasttanh");
    // Steps by a factor instead of a fixed amount, which spreads 33 points over small, middling
    // and large inputs up to just under 50.
    for (float x = 0.01f; x < 50.0f; x *= 1.3f) {
        SCOPED_TRACE(x);
        // Exact equality is fair here because the formula takes its polynomials from |x| and x *
        // x, which are the same for both signs. The sign enters through one factor of the
        // numerator, so negating x flips the result without changing its rounding.
        EXPECT_EQ(apply_one(fast_tanh, -x), -apply_one(fast_tanh, x));
    }
    // At 10 the formula gives about 1.00033, so a clamp to 1 added anywhere in the kernel would
    // fail this line.
    EXPECT_GT(apply_one(fast_tanh, 10.0f), 1.0f);
}

// The kinds without exp or tanh run in each level's kernels: at every level (the suite runs once per
// level) they give the bits of the scalar formula, rounded as written, in the vector bulk and the
// tail, with std::min and std::max's handling of NaN.
float fast_tanh_formula(float x)
{
    const float a = std::fabs(x);
    const float s = x * x;
    // The grouping is part of the expected bits. Rewriting 2.4555075f * a + 2.4555075f as
    // 2.4555075f * (a + 1) is equal on paper but rounds at different points and may change the
    // last bit.
    const float numerator = ((0.82122666f * a + 0.89322984f) * s + (2.4555075f * a + 2.4555075f)) * x;
    // The absolute value makes the first product non-negative, so for finite intermediate values
    // the denominator is at least 2.4450665 and no division by zero can occur. Once numerator and
    // denominator both overflow, the result is infinity over infinity, a NaN.
    const float denominator = std::fabs(x * 0.8146427f * a + x) * (s + 2.4450665f) + 2.4450665f;
    return numerator / denominator;
}

float softsign_formula(float x)
{
    // The divisor is at least 1 for every number. An infinite input gives infinity over infinity,
    // which is NaN, not 1, and -0.0 keeps its sign.
    return x / (std::fabs(x) + 1.0f);
}

float relu_formula(float x)
{
    // The comparison is false for NaN and for -0.0, so both come out as +0.0.
    return x > 0.0f ? x : 0.0f;
}

float hardtanh_formula(float x)
{
    // The argument order decides what NaN does. std::max returns its first argument when the
    // comparison is false, so NaN becomes -1 here; with the arguments of std::max swapped, NaN
    // would pass through.
    return std::min(1.0f, std::max(-1.0f, x));
}

float hardswish_formula(float x)
{
    // The variable comes first in both calls, so NaN survives, unlike in hardtanh_formula.
    // Negative infinity clamps the factor to 0, and 0 times infinity is NaN. Multiplying by the
    // rounded 0.16666667f instead of dividing by 6 is part of the expected bits.
    return (std::min(std::max(x + 3.0f, 0.0f), 6.0f) * x) * 0.16666667f;
}

float leaky_relu_formula(float x)
{
    // NaN fails the comparison and takes the multiplying branch, so it stays NaN, and -0.0 keeps
    // its sign. relu_formula turns both into +0.0.
    return x > 0.0f ? x : x * 0.01f;
}

TEST(ActivationElements, KernelKindsGiveTheBitsOfTheirFormulas)
{
    std::vector<float> input = ryk::test::random_weights(45, 11, 8.0f);
    const float inf = std::numeric_limits<float>::infinity();
    // Chosen for edges in the formulas. At 3e18 the square, 9e36, still fits a float but
    // Fasttanh's next product overflows; at -3e19 the square itself does. Both signs of zero and
    // the subnormal 1e-40 show flushing or lost signs, and -3, 3, -1 and 1 are the points where
    // Hardswish and Hardtanh change branch.
    const float specials[] = {0.0f,  -0.0f,  1e-40f, -1e-40f, 1e-20f,
                              3e18f, -3e19f, 1e38f,  inf,     -inf,
                              -3.0f, 3.0f,   -1.0f,  1.0f,    std::numeric_limits<float>::quiet_NaN()};
    // The 15 specials land at indices 7 to 21, across the boundaries at 8 and 16 and among
    // ordinary values. The array grows to 60 values, which is a multiple of neither 8 nor 16, so a
    // tail remains after the full vectors.
    input.insert(input.begin() + 7, std::begin(specials), std::end(specials));
    const struct {
        const char* name;
        float (*formula)(float);
    } kinds[] = {{"Fasttanh", fast_tanh_formula}, {"Softsign", softsign_formula},   {"ReLU", relu_formula},
                 {"Hardtanh", hardtanh_formula},  {"Hardswish", hardswish_formula}, {"LeakyReLU", leaky_relu_formula}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::vector<float> values = input;
        activation_registry().at(kind.name)->apply_in_place(values.data(), static_cast<int>(values.size()));
        for (std::size_t i = 0; i < input.size(); ++i) {
            const float expected = kind.formula(input[i]);
            // For a NaN only the fact of being NaN is compared, since its sign and payload bits
            // can depend on the instruction that made it. Other results are compared as bits,
            // which tells -0.0 from 0.0.
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(values[i])) << "input " << input[i];
            else
                EXPECT_EQ(bits_of(values[i]), bits_of(expected)) << "input " << input[i];
        }
    }
}

// The vectorised bulk and the scalar tail of every kind give what one-element calls give, and only
// the first `count` values change.
TEST(ActivationElements, ArraysMatchElementwiseCallsAndRespectCount)
{
    // 37 is 2 * 16 + 5 and 4 * 8 + 5, so vectors of either width leave a tail. The counts 29 and 1
    // below move the end to another place and down to a lone element.
    const std::vector<float> input = ryk::test::random_weights(37, 7, 5.0f);
    std::vector<std::shared_ptr<Activation>> all;
    for (const char* name : singleton_names)
        all.push_back(activation_registry().at(name));
    // A single slope is needed for this comparison. With two, the flat form would use the second
    // slope at index 1, while apply_one would still use the first.
    all.push_back(std::make_shared<ActivationPReLU>(std::vector<float>{0.5f}));
    // The two outer slopes differ, so a kernel that mixed up the lower and the upper side would
    // show.
    all.push_back(std::make_shared<ActivationLeakyHardTanh>(-1.0f, 1.0f, 0.1f, 0.2f));
    for (std::size_t k = 0; k < all.size(); ++k) {
        SCOPED_TRACE(k);
        for (int count : {37, 29, 1}) {
            std::vector<float> values = input;
            all[k]->apply_in_place(values.data(), count);
            for (int i = 0; i < 37; ++i) {
                // Values from index count on must still be the untouched input, which catches a
                // vector store that runs past the end.
                const float expected = i < count ? apply_one(*all[k], input[i]) : input[i];
                EXPECT_EQ(values[i], expected) << "count " << count << " index " << i;
            }
        }
        // A zero or negative count must leave the array as it was, so callers may pass either.
        for (int count : {0, -3}) {
            std::vector<float> values = input;
            all[k]->apply_in_place(values.data(), count);
            EXPECT_EQ(values, input);
        }
    }
}

TEST(ActivationElements, LeakyKindsScaleNegativesOnly)
{
    // A slope of 0.25 is exact in binary, which allows exact comparison: -4 * 0.25 = -1.
    const ActivationLeakyReLU leaky(0.25f);
    const ActivationPReLU prelu({0.25f});
    // The casts give both entries one pointer type; without them the braced list has no common
    // element type and the loop does not compile.
    for (const Activation* a : {static_cast<const Activation*>(&leaky), static_cast<const Activation*>(&prelu)}) {
        EXPECT_EQ(apply_one(*a, 0.0f), 0.0f);
        EXPECT_EQ(apply_one(*a, -4.0f), -1.0f);
        EXPECT_EQ(apply_one(*a, 3.0f), 3.0f);
    }
    // Arguments are the lower bound, upper bound, lower slope and upper slope. Below the range the
    // result is -2 + 0.1 * (-4 + 2) = -2.2, above it 0.5 + 0.5 * (2.5 - 0.5) = 1.5. The first uses
    // EXPECT_FLOAT_EQ because 0.1 has no exact float.
    const ActivationLeakyHardTanh leaky_hard(-2.0f, 0.5f, 0.1f, 0.5f);
    EXPECT_FLOAT_EQ(apply_one(leaky_hard, -4.0f), -2.2f);
    EXPECT_EQ(apply_one(leaky_hard, -1.0f), -1.0f);
    EXPECT_EQ(apply_one(leaky_hard, 2.5f), 1.5f);
}

TEST(ActivationPReLUForms, SelectSlopesByRow)
{
    const ActivationPReLU prelu({0.5f, 0.25f});
    Matrix original(2, 3);
    // The comma form fills row by row: row 0 is -2, 4, -8 and takes slope 0.5, row 1 is -4, -8, 2
    // and takes 0.25.
    original << -2, 4, -8, -4, -8, 2;
    Matrix expected(2, 3);
    expected << -1, 4, -4, -1, -2, 2;

    Matrix by_matrix = original;
    prelu.apply_in_place(by_matrix);
    EXPECT_EQ(by_matrix, expected);

    Matrix flat = original;
    // Storage runs down the columns, so the flat array reads -2, -4, 4, -8, -8, 2. With as many
    // rows as slopes, the index modulo 2 equals the row and both forms agree.
    prelu.apply_in_place(flat.data(), 6);
    EXPECT_EQ(flat, expected);

    Matrix wide = Matrix::Zero(2, 5);
    wide.leftCols(3) = original;
    // Passes part of a larger matrix, so the matrix form must accept a column range as well as a
    // whole matrix and write through it.
    prelu.apply_in_place(wide.leftCols(3));
    EXPECT_EQ(Matrix(wide.leftCols(3)), expected);

    // With three rows and two slopes the forms differ: the matrix form restarts the slopes in
    // every column, the flat form keeps counting through the array.
    Matrix tall = Matrix::Constant(3, 2, -1.0f);
    Matrix flat_tall = tall;
    prelu.apply_in_place(tall);
    // The slopes alternate over all six values, so the second column starts at index 3 with 0.25.
    // The matrix form above starts that column with 0.5 again, and its third row wraps round to
    // the first slope.
    prelu.apply_in_place(flat_tall.data(), 6);
    Matrix by_row(3, 2);
    by_row << -0.5f, -0.5f, -0.25f, -0.25f, -0.5f, -0.5f;
    Matrix by_index(3, 2);
    by_index << -0.5f, -0.25f, -0.25f, -0.5f, -0.5f, -0.25f;
    EXPECT_EQ(tall, by_row);
    EXPECT_EQ(flat_tall, by_index);
}

TEST(ActivationPReLUForms, MatrixFormAllocatesNothing)
{
    if (!ryk::test::NoAllocationScope::available())
        GTEST_SKIP() << "allocation counter unavailable";
    const ActivationPReLU prelu({0.5f, 0.25f, 0.125f});
    Matrix column = Matrix::Constant(3, 1, -1.0f);
    // Opened after the slopes and the matrix exist, so their own allocations are not counted.
    ryk::test::NoAllocationScope scope;
    prelu.apply_in_place(column);
    EXPECT_EQ(scope.count(), 0u);
}

// An empty optional means the parser must leave that field unset, not that the field is ignored.
// This pins down which keys are dropped: ReLU discards a negative_slope, and a PReLU given both
// forms keeps the single slope and leaves the list unset.
struct ParseCase {
    const char* config;
    ActivationKind kind;
    std::optional<float> negative_slope;
    std::optional<std::vector<float>> negative_slopes;
    std::optional<float> min_val, max_val, min_slope, max_slope;
};
// A column per field of the configuration.
// clang-format off
const ParseCase parse_cases[] = {
    {R"("Tanh")", ActivationKind::Tanh, {}, {}, {}, {}, {}, {}},
    {R"("Hardtanh")", ActivationKind::Hardtanh, {}, {}, {}, {}, {}, {}},
    {R"("Fasttanh")", ActivationKind::Fasttanh, {}, {}, {}, {}, {}, {}},
    {R"("ReLU")", ActivationKind::ReLU, {}, {}, {}, {}, {}, {}},
    {R"({"type": "ReLU", "negative_slope": 0.5})", ActivationKind::ReLU, {}, {}, {}, {}, {}, {}},
    {R"("LeakyReLU")", ActivationKind::LeakyReLU, {}, {}, {}, {}, {}, {}},
    {R"({"type": "LeakyReLU"})", ActivationKind::LeakyReLU, 0.01f, {}, {}, {}, {}, {}},
    {R"({"type": "LeakyReLU", "negative_slope": 0.2})", ActivationKind::LeakyReLU, 0.2f, {}, {}, {}, {}, {}},
    {R"("PReLU")", ActivationKind::PReLU, {}, {}, {}, {}, {}, {}},
    {R"({"type": "PReLU"})", ActivationKind::PReLU, {}, {}, {}, {}, {}, {}},
    {R"({"type": "PReLU", "negative_slopes": [0.1, 0.3]})", ActivationKind::PReLU, {},
     std::vector<float>{0.1f, 0.3f}, {}, {}, {}, {}},
    {R"({"type": "PReLU", "negative_slope": 0.2, "negative_slopes": [0.1, 0.3]})", ActivationKind::PReLU, 0.2f, {}, {},
     {}, {}, {}},
    {R"("Sigmoid")", ActivationKind::Sigmoid, {}, {}, {}, {}, {}, {}},
    {R"("SiLU")", ActivationKind::SiLU, {}, {}, {}, {}, {}, {}},
    {R"("Hardswish")", ActivationKind::Hardswish, {}, {}, {}, {}, {}, {}},
    {R"("LeakyHardtanh")", ActivationKind::LeakyHardtanh, {}, {}, {}, {}, {}, {}},
    {R"("LeakyHardTanh")", ActivationKind::LeakyHardtanh, {}, {}, {}, {}, {}, {}},
    {R"({"type": "LeakyHardTanh"})", ActivationKind::LeakyHardtanh, {}, {}, -1.0f, 1.0f, 0.01f, 0.01f},
    {R"({"type": "LeakyHardtanh", "min_val": -2, "max_val": 3, "min_slope": 0.5, "max_slope": 0.25})",
     ActivationKind::LeakyHardtanh, {}, {}, -2.0f, 3.0f, 0.5f, 0.25f},
    {R"("Softsign")", ActivationKind::Softsign, {}, {}, {}, {}, {}, {}},
};
// clang-format on

TEST(ActivationConfigParsing, ReadsEveryForm)
{
    EXPECT_EQ(ActivationConfig{}.kind, ActivationKind::Sigmoid);
    for (const auto& c : parse_cases) {
        SCOPED_TRACE(c.config);
        const ActivationConfig got = parse_activation_config(json::parse(c.config));
        EXPECT_EQ(got.kind, c.kind);
        // Comparing optionals compares presence as well as value. That separates the bare name
        // "LeakyReLU", which leaves the slope unset, from the object form, which fills in 0.01.
        EXPECT_EQ(got.negative_slope, c.negative_slope);
        EXPECT_EQ(got.negative_slopes, c.negative_slopes);
        EXPECT_EQ(got.min_val, c.min_val);
        EXPECT_EQ(got.max_val, c.max_val);
        EXPECT_EQ(got.min_slope, c.min_slope);
        EXPECT_EQ(got.max_slope, c.max_slope);
    }
}

enum class ErrorType { RUNTIME, JSON_TYPE, JSON_KEY };
struct ParseErrorCase {
    const char* config;
    ErrorType type;
    const char* message;
};
// Names are case-sensitive. The messages that begin with a bracket come from the JSON library
// itself, so the parser must let its exceptions through unchanged, and an update of that library
// may alter their text. An empty slope list is well-formed JSON and needs the parser's own check.
const ParseErrorCase parse_error_cases[] = {
    {R"("leakyrelu")", ErrorType::RUNTIME, "Unknown activation type: leakyrelu"},
    {R"({"type": "Swish"})", ErrorType::RUNTIME, "Unknown activation type: Swish"},
    {R"(5)", ErrorType::RUNTIME, "Invalid activation config: expected string or object"},
    {R"([1, 2])", ErrorType::RUNTIME, "Invalid activation config: expected string or object"},
    {R"({"type": 3})", ErrorType::JSON_TYPE, "[json.exception.type_error.302] type must be string, but is number"},
    {R"({"negative_slope": 0.1})", ErrorType::JSON_KEY, "[json.exception.out_of_range.403] key 'type' not found"},
    {R"({"type": "LeakyReLU", "negative_slope": "x"})", ErrorType::JSON_TYPE,
     "[json.exception.type_error.302] type must be number, but is string"},
    {R"({"type": "PReLU", "negative_slopes": 0.1})", ErrorType::JSON_TYPE,
     "[json.exception.type_error.302] type must be array, but is number"},
    {R"({"type": "PReLU", "negative_slopes": [0.1, "x"]})", ErrorType::JSON_TYPE,
     "[json.exception.type_error.302] type must be number, but is string"},
    {R"({"type": "PReLU", "negative_slopes": []})", ErrorType::RUNTIME,
     "PReLU activation: 'negative_slopes' must not be empty"},
};

TEST(ActivationConfigParsing, RefusesBadConfigurations)
{
    for (const auto& c : parse_error_cases) {
        SCOPED_TRACE(c.config);
        // Parsed outside the lambda, so an exception caught by expect_error can come from
        // parse_activation_config alone and not from reading the text.
        const json config = json::parse(c.config);
        auto parse = [&] { parse_activation_config(config); };
        // The exception type is a template argument and must be known at compile time, hence a
        // switch that turns the table's enum into one of three calls.
        switch (c.type) {
        case ErrorType::RUNTIME:
            expect_error<std::runtime_error>(parse, c.message);
            break;
        case ErrorType::JSON_TYPE:
            expect_error<json::type_error>(parse, c.message);
            break;
        case ErrorType::JSON_KEY:
            expect_error<json::out_of_range>(parse, c.message);
            break;
        }
    }
}

TEST(ActivationFactory, SharesSingletonsAndMakesParameterisedInstances)
{
    const auto& registry = activation_registry();
    // The size check together with the lookups below shows that the registry holds exactly these
    // names and no more.
    EXPECT_EQ(registry.size(), std::size(singleton_names));
    for (const char* name : singleton_names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(registry.count(name), 1u);
        // Comparing shared pointers compares addresses, so the factory must return the registry's
        // own object, not an equal copy.
        EXPECT_EQ(make_activation(parse_activation_config(json(name))), registry.at(name));
    }

    const auto object_leaky = make_activation(parse_activation_config(json::parse(R"({"type": "LeakyReLU"})")));
    // The object form carries an explicit slope and so gets its own instance, even though its
    // default of 0.01 equals the shared one's.
    EXPECT_NE(object_leaky, registry.at("LeakyReLU"));
    const auto* leaky = dynamic_cast<const ActivationLeakyReLU*>(object_leaky.get());
    ASSERT_NE(leaky, nullptr);
    EXPECT_EQ(leaky->negative_slope, 0.01f);
    EXPECT_EQ(dynamic_cast<const ActivationLeakyReLU&>(*registry.at("LeakyReLU")).negative_slope, 0.01f);

    struct PReLUCase {
        const char* config;
        std::vector<float> slopes;
    };
    // The order of precedence: a single slope wins over a list, a list is used when it stands
    // alone, and the bare name falls back to one slope of 0.01.
    const PReLUCase prelu_cases[] = {
        {R"("PReLU")", {0.01f}},
        {R"({"type": "PReLU", "negative_slope": 0.2, "negative_slopes": [0.1, 0.3]})", {0.2f}},
        {R"({"type": "PReLU", "negative_slopes": [0.1, 0.3]})", {0.1f, 0.3f}},
    };
    for (const auto& c : prelu_cases) {
        SCOPED_TRACE(c.config);
        const auto a = make_activation(parse_activation_config(json::parse(c.config)));
        const auto* prelu = dynamic_cast<const ActivationPReLU*>(a.get());
        ASSERT_NE(prelu, nullptr);
        EXPECT_EQ(prelu->negative_slopes, c.slopes);
        // The first instance is still held by a, so the second cannot reuse its address and the
        // inequality shows that nothing is cached.
        EXPECT_NE(a, make_activation(parse_activation_config(json::parse(c.config))));
    }

    for (const char* config : {R"("LeakyHardtanh")", R"("LeakyHardTanh")"}) {
        const auto a = make_activation(parse_activation_config(json::parse(config)));
        const auto* lht = dynamic_cast<const ActivationLeakyHardTanh*>(a.get());
        ASSERT_NE(lht, nullptr);
        EXPECT_EQ(lht->min_val, -1.0f);
        EXPECT_EQ(lht->max_val, 1.0f);
        EXPECT_EQ(lht->min_slope, 0.01f);
        EXPECT_EQ(lht->max_slope, 0.01f);
    }

    // Constructing the object directly bypasses the parser, so the constructor needs its own
    // refusal of an empty list, with its own message.
    expect_error<std::runtime_error>([] { ActivationPReLU empty(std::vector<float>{}); },
                                     "PReLU activation needs at least one negative slope");
}

} // namespace
} // namespace ryk::activations
