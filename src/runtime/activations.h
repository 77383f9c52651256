// Element-wise activation functions applied in place to float storage, their configuration as
// model files carry it, and the process-wide registry of shared stateless singletons.
// Activation objects are immutable after construction and shared by shared_ptr.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/matrix.h"

namespace ryk::activations {

enum class ActivationKind {
    Tanh = 0,
    Hardtanh = 1,
    Fasttanh = 2,
    ReLU = 3,
    LeakyReLU = 4,
    PReLU = 5,
    Sigmoid = 6,
    SiLU = 7,
    Hardswish = 8,
    LeakyHardtanh = 9,
    Softsign = 10,
};

// A record made without any JSON is the default gating activation: Sigmoid, nothing set.
struct ActivationConfig {
    ActivationKind kind = ActivationKind::Sigmoid;
    std::optional<float> negative_slope;
    std::optional<std::vector<float>> negative_slopes;
    std::optional<float> min_val;
    std::optional<float> max_val;
    std::optional<float> min_slope;
    std::optional<float> max_slope;
};

// Whole consecutive columns of a column-major matrix, as leftCols(n) gives them.
using ColumnsView = Eigen::Block<Matrix, Eigen::Dynamic, Eigen::Dynamic, true>;
using BlockView = Eigen::Block<Matrix, Eigen::Dynamic, Eigen::Dynamic, false>;

class Activation {
public:
    virtual ~Activation() = default;
    // The first `count` values; nothing happens for count <= 0.
    virtual void apply_in_place(float* values, int count) const = 0;
    // The view forms treat the view as rows x cols contiguous values, so they must cover whole columns.
    virtual void apply_in_place(ColumnsView columns) const;
    virtual void apply_in_place(BlockView block) const;
    virtual void apply_in_place(Matrix& matrix) const;
};

class ActivationTanh;
class ActivationHardTanh;
class ActivationFastTanh;
class ActivationReLU;
class ActivationLeakyReLU;
class ActivationPReLU;
class ActivationSigmoid;
class ActivationSwish;
class ActivationHardSwish;
class ActivationLeakyHardTanh;
class ActivationSoftsign;

// Throws "Unknown activation type: <name>" or "Invalid activation config: expected string or object".
ActivationConfig parse_activation_config(const nlohmann::json& config);
// Never null for the eleven kinds: a registry singleton or a new parameterised instance.
std::shared_ptr<Activation> make_activation(const ActivationConfig& config);

// Name -> shared singleton whose deleter does nothing. Filled before main(), read-only afterwards.
const std::unordered_map<std::string, std::shared_ptr<Activation>>& activation_registry();

} // namespace ryk::activations
