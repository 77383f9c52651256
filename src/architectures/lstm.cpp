// LSTM shape, layers and model. The cell update keeps its written order of operations; the build
// compiles every file without floating-point contraction, so no fused multiply-add changes its
// rounding.
#include "architectures/lstm.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "loading/json_read.h"
#include "loading/model_loader.h"
#include "runtime/kernels/select.h"
#include "runtime/limits.h"
#include "runtime/vector_math.h"

namespace ryk::lstm {
namespace {

using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

using limits::count_add;
using limits::count_mul;

const char* const shortage_message = "LSTM weight list is too short for its configuration";

// gates = w * xh + b: for a multiple of 16 rows through the gate kernel, each product rounded and
// then added; otherwise in the order of the matrix-vector product these shapes always had.
void gate_preactivations(const Matrix& w, const Vector& xh, const Vector& b, Vector& gates)
{
    const int rows = static_cast<int>(w.rows());
    const int cols = static_cast<int>(w.cols());
    static const kernels::Table& k = kernels::active(); // the level is fixed; this runs every frame
    if (rows % 16 != 0)
        k.columns.matrix_vector(w.data(), rows, cols, xh.data(), b.data(), gates.data());
    else
        k.lstm_gates(w.data(), rows, cols, xh.data(), b.data(), gates.data());
}

// output = head_weight * h + head_bias, h given as H floats. A single output (the usual mono head) of
// a multiple of 16 values is one contiguous row, whose products the head kernel sums in a fixed
// order; other shapes keep the order of the matrix-vector product.
void head_product(const Matrix& weight, const float* h, const Vector& bias, Vector& output)
{
    const int rows = static_cast<int>(weight.rows());
    const int hidden = static_cast<int>(weight.cols());
    static const kernels::Table& k = kernels::active(); // the level is fixed; this runs every frame
    if (rows != 1 || hidden % 16 != 0)
        k.columns.matrix_vector(weight.data(), rows, hidden, h, bias.data(), output.data());
    else
        output[0] = k.lstm_head(weight.data(), h, hidden) + bias[0];
}

} // namespace

LSTMLayer::LSTMLayer(int input_size, int hidden_size)
    : w(Matrix::Zero(4 * hidden_size, input_size + hidden_size)), b(Vector::Zero(4 * hidden_size)),
      xh(Vector::Zero(input_size + hidden_size)), gates(Vector::Zero(4 * hidden_size)), c(Vector::Zero(hidden_size))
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
    gate_preactivations(w, xh, b, gates);
    // Every gate block comes from the previous hidden state, so the state changes only from here on.
    vector_lstm_cell(gates.data(), c.data(), xh.data() + in, hidden);
}

void LSTMShape::check(int in_channels) const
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
    // Without layers no weight stands for the input vector.
    if (num_layers == 0 && input_size > limits::max_unbacked_channels)
        throw std::runtime_error("LSTM input_size (" + std::to_string(input_size) +
                                 ") without layers must be at most " + std::to_string(limits::max_unbacked_channels));
}

// The sum over the layers of a count whose value is `first` for the first layer and `later` for
// each later one; in closed form, so that a hostile layer count cannot make it loop.
long long LSTMShape::over_layers(long long first, long long later) const
{
    return num_layers > 0 ? count_add(first, count_mul(num_layers - 1LL, later)) : 0;
}

// One layer's 4H x (I + H) gate matrix.
long long LSTMShape::gate_weights(int layer) const
{
    return count_mul(4LL * hidden_size, static_cast<long long>(layer_input_size(layer)) + hidden_size);
}

// Each layer's gate matrix, 4H biases and two initial states of H; the head's weights and biases.
long long LSTMShape::weight_count() const
{
    const long long states = 6LL * hidden_size;
    return count_add(over_layers(count_add(gate_weights(0), states), count_add(gate_weights(1), states)),
                     count_mul(out_channels, hidden_size + 1LL));
}

long long LSTMShape::multiply_adds() const
{
    const long long floor = limits::lstm_layer_frame_cost;
    return count_add(count_mul(out_channels, hidden_size),
                     over_layers(count_add(gate_weights(0), floor), count_add(gate_weights(1), floor)));
}

long long LSTMShape::stage_floor() const
{
    return count_mul(limits::lstm_layer_frame_cost, static_cast<long long>(num_layers));
}

LSTM::LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
           const std::vector<float>& weights, double sample_rate)
    : DSP(in_channels, out_channels, sample_rate), shape{num_layers, input_size, hidden_size, out_channels}
{
    shape.check(in_channels);
    const long long needed = shape.weight_count();
    if (needed > static_cast<long long>(weights.size()))
        throw std::runtime_error("LSTM weight list is too short: the configuration needs " + std::to_string(needed) +
                                 " values, the list has " + std::to_string(weights.size()));
    check_footprint(*this, footprint());

    WeightCursor cursor(weights, shortage_message);
    layers.reserve(num_layers);
    for (int l = 0; l < num_layers; ++l) {
        layers.emplace_back(shape.layer_input_size(l), hidden_size);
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
        const int copied = std::min(num_input_channels(), num_output_channels());
        output.head(copied) = input.head(copied);
        output.tail(num_output_channels() - copied).setZero();
        return;
    }
    layers.front().step(input.data());
    for (std::size_t l = 1; l < layers.size(); ++l)
        layers[l].step(layers[l - 1].hidden());
    const LSTMLayer& last = layers.back();
    head_product(head_weight, last.hidden(), head_bias, output);
}

void LSTM::process(const double* const* inputs, double* const* outputs, int frames)
{
    for (int i = 0; i < frames; ++i) {
        for (int j = 0; j < num_input_channels(); ++j)
            input[j] = static_cast<float>(inputs[j][i]);
        frame_step();
        for (int k = 0; k < num_output_channels(); ++k)
            outputs[k][i] = static_cast<double>(output[k]);
    }
}

void LSTM::read_state(std::vector<float>& to) const
{
    to.clear();
    for (const LSTMLayer& layer : layers) {
        to.insert(to.end(), layer.hidden(), layer.hidden() + layer.hidden_size());
        to.insert(to.end(), layer.c.data(), layer.c.data() + layer.hidden_size());
    }
}

void LSTM::feed_silence(long long frames, int piece)
{
    if (layers.empty()) {
        DSP::feed_silence(frames, piece);
        return;
    }
    input.head(num_input_channels()).setZero();
    // Brent's search for a cycle: each state is compared with a mark taken at the last power of two.
    // A repeat after `since` frames means that each further `since` frames bring the state back.
    std::vector<float> mark;
    read_state(mark);
    long long power = 1, since = 0;
    for (long long done = 0; done < frames; ++done) {
        frame_step();
        ++since;
        if (state_is(mark)) {
            for (long long left = (frames - done - 1) % since; left > 0; --left)
                frame_step();
            return;
        }
        if (since == power) {
            read_state(mark);
            power *= 2;
            since = 0;
        }
    }
}

bool LSTM::state_is(const std::vector<float>& state) const
{
    const float* at = state.data();
    for (const LSTMLayer& layer : layers) {
        const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(layer.hidden_size());
        if (std::memcmp(layer.hidden(), at, bytes) != 0 ||
            std::memcmp(layer.c.data(), at + layer.hidden_size(), bytes) != 0)
            return false;
        at += 2 * layer.hidden_size();
    }
    return true;
}

int LSTM::warm_up_sample_count() const
{
    const double count = expected_sample_rate() * 0.5;
    if (!(count >= 1.0))
        return 1;
    // A declared rate beyond any audio rate must not make every reset run for minutes.
    if (count >= static_cast<double>(limits::max_lookback_frames))
        return static_cast<int>(limits::max_lookback_frames);
    return static_cast<int>(count);
}

Footprint LSTM::footprint() const
{
    Footprint own;
    own.multiply_adds = shape.multiply_adds();
    own.stage_floor = shape.stage_floor();
    own.warm_up_multiply_adds = warm_up_multiply_adds(*this, own.multiply_adds);
    return own;
}

std::unique_ptr<DSP> LSTMConfig::create(std::vector<float> weights, double sample_rate)
{
    return std::make_unique<LSTM>(in_channels, out_channels, num_layers, input_size, hidden_size, weights, sample_rate);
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
