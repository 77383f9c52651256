#include "runtime/linear.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "loading/json_read.h"
#include "runtime/limits.h"

namespace ryk {
namespace {

// No weight stands for Linear's channels: every channel keeps its own history with the one kernel.
void check_unbacked_sizes(int in_channels, int out_channels, int history_length)
{
    if (in_channels > limits::max_unbacked_channels || out_channels > limits::max_unbacked_channels)
        throw std::runtime_error("Linear: channel counts (" + std::to_string(in_channels) + " in, " +
                                 std::to_string(out_channels) + " out) must be at most " +
                                 std::to_string(limits::max_unbacked_channels));
    const long long history = static_cast<long long>(in_channels) * history_length;
    if (history > limits::max_history_floats)
        throw std::runtime_error("Linear: the input histories would hold " + std::to_string(history) +
                                 " floats, more than the limit of " + std::to_string(limits::max_history_floats));
}

} // namespace

Linear::Linear(int in_channels, int out_channels, int field, bool with_bias, const std::vector<float>& weights,
               double sample_rate)
    : Buffer(in_channels, out_channels, sample_rate)
{
    const int history_length = initial_history_length(field);
    check_unbacked_sizes(in_channels, out_channels, history_length);
    // The weights back the receptive field: counted before any history is sized.
    const std::size_t expected = static_cast<std::size_t>(field) + (with_bias ? 1 : 0);
    if (weights.size() != expected)
        throw std::runtime_error("Params vector does not match expected size based on architecture parameters");
    set_receptive_field(field, history_length);
    kernel.assign(weights.rbegin() + (with_bias ? 1 : 0), weights.rend()); // oldest sample first
    bias = with_bias ? weights[field] : 0.0f;
    has_bias = with_bias;
}

void Linear::process(const double* const* inputs, double* const* outputs, int frames)
{
    if (frames <= 0)
        return; // a negative count would move the history offset backwards
    update_buffers(inputs, frames);
    const int channels = std::min(num_input_channels, num_output_channels);
    const Eigen::Map<const Vector> taps(kernel.data(), history_window);
    for (int c = 0; c < channels; ++c) {
        const float* history = input_buffers[c].data();
        for (int j = 0; j < frames; ++j) {
            const int start = input_buffer_offset + j - history_window + 1;
            const float y =
                history_window == 0 ? 0.0f : taps.dot(Eigen::Map<const Vector>(history + start, history_window));
            outputs[c][j] = static_cast<double>(y + bias);
        }
    }
    for (int c = channels; c < num_output_channels; ++c)
        std::fill(outputs[c], outputs[c] + frames, 0.0);
    input_buffer_offset += frames;
}

long long Linear::multiply_adds_per_sample() const
{
    return limits::count_mul(history_window, std::min(num_input_channels, num_output_channels));
}

long long Linear::buffer_floats() const
{
    return limits::count_mul(num_input_channels, static_cast<long long>(input_buffers[0].size()));
}

namespace linear {

std::unique_ptr<DSP> LinearConfig::create(std::vector<float> weights, double sample_rate)
{
    return std::make_unique<Linear>(in_channels, out_channels, receptive_field, bias, weights, sample_rate);
}

std::unique_ptr<ModelConfig> parse_config(const nlohmann::json& config, double /*expected_sample_rate*/)
{
    if (!config.is_object())
        throw std::runtime_error("Linear config must be a JSON object");
    if (!config.contains("receptive_field"))
        throw std::runtime_error("Linear config is missing 'receptive_field'");
    auto result = std::make_unique<LinearConfig>();
    result->receptive_field = read_int(config.at("receptive_field"), "receptive_field");
    result->bias = config.at("bias").get<bool>();
    result->in_channels = read_int_or(config, "in_channels", 1);
    result->out_channels = read_int_or(config, "out_channels", 1);
    if (result->receptive_field < 0)
        throw std::runtime_error("Linear config: receptive_field must not be negative");
    return result;
}

void register_architecture(ConfigParserRegistry& registry)
{
    registry.register_parser("Linear", parse_config);
}

} // namespace linear
} // namespace ryk
