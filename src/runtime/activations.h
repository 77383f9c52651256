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

// Stateless kinds: each defines only the flat form; the other forms forward to it.
class ActivationTanh final : public Activation {
  public:
    using Activation::apply_in_place;
    void apply_in_place(float* values, int count) const override;
};

class ActivationHardTanh final : public Activation {
  public:
    using Activation::apply_in_place;
    void apply_in_place(float* values, int count) const override;
};

// A rational approximation of tanh; nothing clamps it, so |result| slightly exceeds 1 for large |x|.
class ActivationFastTanh final : public Activation {
  public:
    using Activation::apply_in_place;
    void apply_in_place(float* values, int count) const override;
};

// max(x, 0); a NaN input gives 0.
class ActivationReLU final : public Activation {
  public:
    using Activation::apply_in_place;
    void apply_in_place(float* values, int count) const override;
};

class ActivationLeakyReLU final : public Activation {
  public:
    explicit ActivationLeakyReLU(float slope);
    using Activation::apply_in_place;
    void apply_in_place(float* values, int count) const override;

    float negative_slope;
};

// One slope per channel. The flat and view forms give element i of the array slope[i mod n]; the
// matrix form gives every element of row r slope[r mod n]. Throws when the list is empty.
class ActivationPReLU final : public Activation {
  public:
    explicit ActivationPReLU(std::vector<float> slopes);
    using Activation::apply_in_place;
    void apply_in_place(float* values, int count) const override;
    void apply_in_place(Matrix& matrix) const override;

    std::vector<float> negative_slopes;
};

class ActivationSigmoid final : public Activation {
  public:
    using Activation::apply_in_place;
    void apply_in_place(float* values, int count) const override;
};

// x * sigmoid(x), registered as "SiLU".
class ActivationSwish final : public Activation {
  public:
    using Activation::apply_in_place;
    void apply_in_place(float* values, int count) const override;
};

class ActivationHardSwish final : public Activation {
  public:
    using Activation::apply_in_place;
    void apply_in_place(float* values, int count) const override;
};

// Identity between the knees, straight lines of the given slopes outside them.
class ActivationLeakyHardTanh final : public Activation {
  public:
    ActivationLeakyHardTanh(float min_value, float max_value, float min_slope_value, float max_slope_value);
    using Activation::apply_in_place;
    void apply_in_place(float* values, int count) const override;

    float min_val;
    float max_val;
    float min_slope;
    float max_slope;
};

class ActivationSoftsign final : public Activation {
  public:
    using Activation::apply_in_place;
    void apply_in_place(float* values, int count) const override;
};

// Shares a statically allocated object without ever deleting it.
template <typename T> std::shared_ptr<Activation> make_singleton_ptr(T& instance)
{
    return std::shared_ptr<Activation>(&instance, [](Activation*) {});
}

// Throws "Unknown activation type: <name>" or "Invalid activation config: expected string or object".
ActivationConfig parse_activation_config(const nlohmann::json& config);
// Never null for the eleven kinds: a registry singleton or a new parameterised instance.
std::shared_ptr<Activation> make_activation(const ActivationConfig& config);

// Name -> shared singleton whose deleter does nothing. Filled before main(), read-only afterwards.
const std::unordered_map<std::string, std::shared_ptr<Activation>>& activation_registry();

} // namespace ryk::activations
