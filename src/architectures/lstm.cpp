// LSTM layers and model. The cell update keeps its written order of operations; this file is
// compiled without floating-point contraction so that no fused multiply-add changes its rounding.
#include "architectures/lstm.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "loading/json_read.h"
#include "runtime/vector_math.h"

namespace ryk::lstm {
namespace {

using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Saturating arithmetic on non-negative counts: a count that overflows needs more weights than any list holds.
long long count_mul(long long a, long long b)
{
    long long r = 0;
    return __builtin_mul_overflow(a, b, &r) ? LLONG_MAX : r;
}
long long count_add(long long a, long long b)
{
    long long r = 0;
    return __builtin_add_overflow(a, b, &r) ? LLONG_MAX : r;
}

const char* const shortage_message = "LSTM weight list is too short for its configuration";

} // namespace

LSTMLayer::LSTMLayer(int input_size, int hidden_size)
    : w(Matrix::Zero(4 * hidden_size, input_size + hidden_size)),
      b(Vector::Zero(4 * hidden_size)),
      xh(Vector::Zero(input_size + hidden_size)),
      gates(Vector::Zero(4 * hidden_size)),
      c(Vector::Zero(hidden_size))
{
}

void LSTMLayer::load_weights(WeightCursor& cursor)
{
    const int hidden = hidden_size();
    w = Eigen::Map<const RowMajorMatrix>(cursor.take(static_cast<std::size_t>(w.size())), w.rows(), w.cols());
    b = Eigen::Map<const Vector>(cursor.take(static_cast<std::size_t>(b.size())), b.size());
    xh.tail(hidden) = Eigen::Map<const Vector>(cursor.take(hidden), hidden);
    c = Eigen::Map<const Vector>(cursor.take(hidden), hidden);
}

void LSTMLayer::step(const float* x)
{
    const int in = input_size();
    const int hidden = hidden_size();
    xh.head(in) = Eigen::Map<const Vector>(x, in);
    gates.noalias() = w * xh;
    gates += b;
    // Every gate block comes from the previous hidden state, so the state changes only from here on.
    // The gate functions run over up to `run` units at a time; vector_math returns exactly the bits
    // of 1 / (expf(-v) + 1) and tanhf per element.
    constexpr int run = 64;
    float input_gate[run], forget_gate[run], candidate[run], output_gate[run], cell_tanh[run];
    const float* g = gates.data();
    for (int k0 = 0; k0 < hidden; k0 += run) {
        const int n = std::min(run, hidden - k0);
        vector_sigmoid(g + k0, input_gate, n);
        vector_sigmoid(g + hidden + k0, forget_gate, n);
        vector_tanh(g + 2 * hidden + k0, candidate, n);
        vector_sigmoid(g + 3 * hidden + k0, output_gate, n);
        float* cell = c.data() + k0;
        for (int k = 0; k < n; ++k)
            cell[k] = input_gate[k] * candidate[k] + forget_gate[k] * cell[k];
        vector_tanh(cell, cell_tanh, n);
        float* h = xh.data() + in + k0;
        for (int k = 0; k < n; ++k)
            h[k] = output_gate[k] * cell_tanh[k];
    }
}

long long LSTM::weight_count(int num_layers, int input_size, int hidden_size, int out_channels)
{
    const long long hidden = hidden_size;
    long long total = 0;
    for (int l = 0; l < num_layers && total != LLONG_MAX; ++l) {
        const long long in = l == 0 ? input_size : hidden_size;
        total = count_add(total, count_mul(4 * hidden, in + hidden));
        total = count_add(total, 6 * hidden);
    }
    return count_add(total, count_mul(out_channels, hidden + 1));
}

LSTM::LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
           const std::vector<float>& weights, double sample_rate)
    : DSP(in_channels, out_channels, sample_rate)
{
    if (num_layers < 0)
        throw std::runtime_error("LSTM num_layers must not be negative (got " + std::to_string(num_layers) + ")");
    if (input_size < 1)
        throw std::runtime_error("LSTM input_size must be positive (got " + std::to_string(input_size) + ")");
    if (hidden_size < 1)
        throw std::runtime_error("LSTM hidden_size must be positive (got " + std::to_string(hidden_size) + ")");
    if (in_channels > input_size)
        throw std::runtime_error("LSTM in_channels (" + std::to_string(in_channels) + ") must not exceed input_size (" +
                                 std::to_string(input_size) + ")");
    const long long needed = weight_count(num_layers, input_size, hidden_size, out_channels);
    if (needed > static_cast<long long>(weights.size()))
        throw std::runtime_error("LSTM weight list is too short: the configuration needs " + std::to_string(needed) +
                                 " values, the list has " + std::to_string(weights.size()));

    WeightCursor cursor(weights, shortage_message);
    layers.reserve(num_layers);
    for (int l = 0; l < num_layers; ++l) {
        layers.emplace_back(l == 0 ? input_size : hidden_size, hidden_size);
        layers.back().load_weights(cursor);
    }
    head_weight = Eigen::Map<const RowMajorMatrix>(cursor.take(static_cast<std::size_t>(out_channels) * hidden_size),
                                                   out_channels, hidden_size);
    head_bias = Eigen::Map<const Vector>(cursor.take(out_channels), out_channels);
    input = Vector::Zero(input_size);
    output = Vector::Zero(out_channels);
}

void LSTM::frame_step()
{
    if (layers.empty()) {
        const int copied = std::min(num_input_channels, num_output_channels);
        output.head(copied) = input.head(copied);
        output.tail(num_output_channels - copied).setZero();
        return;
    }
    layers.front().step(input.data());
    for (std::size_t l = 1; l < layers.size(); ++l)
        layers[l].step(layers[l - 1].hidden());
    const LSTMLayer& last = layers.back();
    output.noalias() = head_weight * last.xh.tail(last.hidden_size());
    output += head_bias;
}

void LSTM::process(const double* const* inputs, double* const* outputs, int frames)
{
    for (int i = 0; i < frames; ++i) {
        for (int j = 0; j < num_input_channels; ++j)
            input[j] = static_cast<float>(inputs[j][i]);
        frame_step();
        for (int k = 0; k < num_output_channels; ++k)
            outputs[k][i] = static_cast<double>(output[k]);
    }
}

int LSTM::warm_up_sample_count() const
{
    const double count = expected_sample_rate * 0.5;
    if (!(count >= 1.0))
        return 1;
    if (count >= static_cast<double>(INT_MAX))
        return INT_MAX; // a rate this large is nonsense, but must not overflow the cast
    return static_cast<int>(count);
}

std::unique_ptr<DSP> LSTMConfig::create(std::vector<float> weights, double sample_rate)
{
    return std::make_unique<LSTM>(in_channels, out_channels, num_layers, input_size, hidden_size, weights,
                                  sample_rate);
}

std::unique_ptr<ModelConfig> parse_config(const nlohmann::json& config, double /*expected_sample_rate*/)
{
    auto result = std::make_unique<LSTMConfig>();
    result->num_layers = read_int(config.at("num_layers"), "num_layers");
    result->input_size = read_int(config.at("input_size"), "input_size");
    result->hidden_size = read_int(config.at("hidden_size"), "hidden_size");
    result->in_channels = read_int_or(config, "in_channels", 1);
    result->out_channels = read_int_or(config, "out_channels", 1);
    return result;
}

void register_architecture(ConfigParserRegistry& registry)
{
    registry.register_parser("LSTM", parse_config);
}

} // namespace ryk::lstm
