// Element functions, the configuration parser, the factory and the singleton registry.
// Every function is evaluated in 32-bit floats in the written order (this file is built without
// floating-point contraction), so results do not depend on the target's FMA support.
#include "runtime/activations.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "runtime/kernels/select.h"
#include "runtime/vector_math.h"

namespace ryk::activations {

void Activation::apply_in_place(ColumnsView columns) const
{
    apply_in_place(columns.data(), static_cast<int>(columns.rows() * columns.cols()));
}

void Activation::apply_in_place(BlockView block) const
{
    apply_in_place(block.data(), static_cast<int>(block.rows() * block.cols()));
}

void Activation::apply_in_place(Matrix& matrix) const
{
    apply_in_place(matrix.data(), static_cast<int>(matrix.rows() * matrix.cols()));
}

// The kinds without exp or tanh run in the level's kernels, vectorised at its width.

// Tanh, Sigmoid and SiLU go through vector_math: the library's own tanhf and expf, the same bits at
// every level with fused multiply-add.
void ActivationTanh::apply_in_place(float* values, int count) const
{
    vector_tanh(values, values, count);
}

void ActivationHardTanh::apply_in_place(float* values, int count) const
{
    if (count > 0)
        kernels::active().columns.hardtanh(values, values, count);
}

void ActivationFastTanh::apply_in_place(float* values, int count) const
{
    if (count > 0)
        kernels::active().elementwise.fast_tanh(values, values, count);
}

void ActivationReLU::apply_in_place(float* values, int count) const
{
    if (count > 0)
        kernels::active().columns.relu(values, values, count); // NaN gives 0
}

ActivationLeakyReLU::ActivationLeakyReLU(float slope) : negative_slope(slope) {}

void ActivationLeakyReLU::apply_in_place(float* values, int count) const
{
    if (count > 0)
        kernels::active().columns.prelu(values, count, &negative_slope, 1);
}

ActivationPReLU::ActivationPReLU(std::vector<float> slopes) : negative_slopes(std::move(slopes))
{
    if (negative_slopes.empty())
        throw std::runtime_error("PReLU activation needs at least one negative slope");
}

namespace {

// Element i of values[0 .. count) gets slopes[i mod n].
void prelu_in_place(float* values, int count, const float* slopes, int n)
{
    if (count > 0)
        kernels::active().columns.prelu(values, count, slopes, n);
}

} // namespace

void ActivationPReLU::apply_in_place(float* values, int count) const
{
    prelu_in_place(values, count, negative_slopes.data(), static_cast<int>(negative_slopes.size()));
}

// Row r uses slope[r mod n] whatever the matrix height: the slope index restarts in every column.
// The slopes are read in place (the object is immutable), so this form allocates nothing, even when
// gating code calls it once per frame.
void ActivationPReLU::apply_in_place(Matrix& matrix) const
{
    const int rows = static_cast<int>(matrix.rows());
    for (Eigen::Index c = 0; c < matrix.cols(); ++c)
        prelu_in_place(matrix.data() + c * rows, rows, negative_slopes.data(),
                       static_cast<int>(negative_slopes.size()));
}

// 1 / (expf(-x) + 1)
void ActivationSigmoid::apply_in_place(float* values, int count) const
{
    vector_sigmoid(values, values, count);
}

// (1 / (expf(-x) + 1)) * x
void ActivationSwish::apply_in_place(float* values, int count) const
{
    vector_silu(values, values, count);
}

void ActivationHardSwish::apply_in_place(float* values, int count) const
{
    if (count > 0)
        kernels::active().columns.hardswish(values, values, count); // (min(max(x + 3, 0), 6) * x) / 6
}

ActivationLeakyHardTanh::ActivationLeakyHardTanh(float min_value, float max_value, float min_slope_value,
                                                 float max_slope_value)
    : min_val(min_value), max_val(max_value), min_slope(min_slope_value), max_slope(max_slope_value)
{
}

void ActivationLeakyHardTanh::apply_in_place(float* values, int count) const
{
    if (count > 0)
        kernels::active().columns.leaky_hardtanh(values, count,
                                                 kernels::LeakyHardtanhShape{min_val, max_val, min_slope, max_slope});
}

// x / (|x| + 1)
void ActivationSoftsign::apply_in_place(float* values, int count) const
{
    if (count > 0)
        kernels::active().elementwise.softsign(values, values, count);
}

namespace {

constexpr float default_negative_slope = 0.01f;

const std::unordered_map<std::string, ActivationKind>& kind_table()
{
    static const std::unordered_map<std::string, ActivationKind> table = {
        {"Tanh", ActivationKind::Tanh},
        {"Hardtanh", ActivationKind::Hardtanh},
        {"Fasttanh", ActivationKind::Fasttanh},
        {"ReLU", ActivationKind::ReLU},
        {"LeakyReLU", ActivationKind::LeakyReLU},
        {"PReLU", ActivationKind::PReLU},
        {"Sigmoid", ActivationKind::Sigmoid},
        {"SiLU", ActivationKind::SiLU},
        {"Hardswish", ActivationKind::Hardswish},
        {"LeakyHardtanh", ActivationKind::LeakyHardtanh},
        {"LeakyHardTanh", ActivationKind::LeakyHardtanh},
        {"Softsign", ActivationKind::Softsign},
    };
    return table;
}

ActivationKind kind_named(const std::string& name)
{
    const auto& table = kind_table();
    const auto found = table.find(name);
    if (found == table.end())
        throw std::runtime_error("Unknown activation type: " + name);
    return found->second;
}

float float_or(const nlohmann::json& config, const char* key, float fallback)
{
    return config.contains(key) ? config.at(key).get<float>() : fallback;
}

const std::shared_ptr<Activation>& singleton(const char* name)
{
    return activation_registry().at(name);
}

} // namespace

ActivationConfig parse_activation_config(const nlohmann::json& config)
{
    ActivationConfig result;
    if (config.is_string()) {
        result.kind = kind_named(config.get<std::string>());
        return result;
    }
    if (!config.is_object())
        throw std::runtime_error("Invalid activation config: expected string or object");

    // A missing "type" ends in the library's key error, a non-string one in its type error.
    result.kind = kind_named(config.at("type").get<std::string>());
    switch (result.kind) {
    case ActivationKind::LeakyReLU:
        result.negative_slope = float_or(config, "negative_slope", default_negative_slope);
        break;
    case ActivationKind::PReLU:
        if (config.contains("negative_slope")) {
            result.negative_slope = config.at("negative_slope").get<float>();
        } else if (config.contains("negative_slopes")) {
            // Not an array, or an element not a number: the library's type error.
            auto values = config.at("negative_slopes").get<std::vector<float>>();
            if (values.empty())
                throw std::runtime_error("PReLU activation: 'negative_slopes' must not be empty");
            result.negative_slopes = std::move(values);
        }
        break;
    case ActivationKind::LeakyHardtanh:
        result.min_val = float_or(config, "min_val", -1.0f);
        result.max_val = float_or(config, "max_val", 1.0f);
        result.min_slope = float_or(config, "min_slope", default_negative_slope);
        result.max_slope = float_or(config, "max_slope", default_negative_slope);
        break;
    default:
        break;
    }
    return result;
}

std::shared_ptr<Activation> make_activation(const ActivationConfig& config)
{
    switch (config.kind) {
    case ActivationKind::Tanh:
        return singleton("Tanh");
    case ActivationKind::Hardtanh:
        return singleton("Hardtanh");
    case ActivationKind::Fasttanh:
        return singleton("Fasttanh");
    case ActivationKind::ReLU:
        return singleton("ReLU");
    case ActivationKind::Sigmoid:
        return singleton("Sigmoid");
    case ActivationKind::SiLU:
        return singleton("SiLU");
    case ActivationKind::Hardswish:
        return singleton("Hardswish");
    case ActivationKind::Softsign:
        return singleton("Softsign");
    case ActivationKind::LeakyReLU:
        if (config.negative_slope)
            return std::make_shared<ActivationLeakyReLU>(*config.negative_slope);
        return singleton("LeakyReLU");
    case ActivationKind::PReLU:
        if (config.negative_slopes)
            return std::make_shared<ActivationPReLU>(*config.negative_slopes);
        return std::make_shared<ActivationPReLU>(
            std::vector<float>{config.negative_slope.value_or(default_negative_slope)});
    case ActivationKind::LeakyHardtanh:
        return std::make_shared<ActivationLeakyHardTanh>(config.min_val.value_or(-1.0f), config.max_val.value_or(1.0f),
                                                         config.min_slope.value_or(default_negative_slope),
                                                         config.max_slope.value_or(default_negative_slope));
    }
    throw std::runtime_error("Unknown activation kind");
}

const std::unordered_map<std::string, std::shared_ptr<Activation>>& activation_registry()
{
    static ActivationTanh tanh_activation;
    static ActivationHardTanh hard_tanh;
    static ActivationFastTanh fast_tanh;
    static ActivationReLU relu;
    static ActivationLeakyReLU leaky_relu(default_negative_slope);
    static ActivationSigmoid sigmoid;
    static ActivationSwish swish;
    static ActivationHardSwish hard_swish;
    static ActivationSoftsign softsign;
    static const std::unordered_map<std::string, std::shared_ptr<Activation>> registry = {
        {"Tanh", make_singleton_ptr(tanh_activation)}, {"Hardtanh", make_singleton_ptr(hard_tanh)},
        {"Fasttanh", make_singleton_ptr(fast_tanh)},   {"ReLU", make_singleton_ptr(relu)},
        {"LeakyReLU", make_singleton_ptr(leaky_relu)}, {"Sigmoid", make_singleton_ptr(sigmoid)},
        {"SiLU", make_singleton_ptr(swish)},           {"Hardswish", make_singleton_ptr(hard_swish)},
        {"Softsign", make_singleton_ptr(softsign)},
    };
    return registry;
}

namespace {
// Fills the registry (and the kind table) before main(), so it is only read afterwards.
[[maybe_unused]] const bool tables_filled = (activation_registry(), kind_table(), true);
} // namespace

} // namespace ryk::activations
