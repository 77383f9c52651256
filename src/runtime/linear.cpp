#include "runtime/linear.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "loading/json_read.h"
#include "runtime/limits.h"

namespace ryk {
namespace {

// No weight stands for Linear's channels: every channel keeps its own history with the one kernel.
void check_unbacked_sizes(int in_channels, int out_channels, long long history_length)
{
    if (in_channels > limits::max_unbacked_channels || out_channels > limits::max_unbacked_channels)
        throw std::runtime_error("Linear: channel counts (" + std::to_string(in_channels) + " in, " +
                                 std::to_string(out_channels) + " out) must be at most " +
                                 std::to_string(limits::max_unbacked_channels));
    // The channel cap comes first so that this product cannot overflow: at most 2^16 channels
    // times 32 x 2^31 floats is 2^52.
    const long long history = in_channels * history_length;
    if (history > limits::max_history_floats)
        throw std::runtime_error("Linear: the input histories would hold " + std::to_string(history) +
                                 " floats, more than the limit of " + std::to_string(limits::max_history_floats));
}

// a[0] b[0] + ... + a[n-1] b[n-1] in one order, whatever the build and wherever the arrays sit: 16
// running sums (a pair of them over 32-value chunks, then one 16-value chunk), folded in halves,
// then the remainder in turn; fewer than 16 products are summed in turn. It is the order of the
// 16-float reduction the filter used before, so outputs keep their bits. Out of line: inlined into
// the frame loop, g++ spills the running sums and the filter runs at half speed.
__attribute__((noinline)) float fixed_order_dot(const float* a, const float* b, int n)
{
    constexpr int lanes = 16;
    if (n < lanes) {
        if (n == 0)
            return 0.0f;
        float sum = a[0] * b[0];
        for (int i = 1; i < n; ++i)
            sum += a[i] * b[i];
        return sum;
    }
    const int chunks_end = n / lanes * lanes;
    const int pairs_end = n / (2 * lanes) * (2 * lanes);
    float s0[lanes], s1[lanes];
    for (int l = 0; l < lanes; ++l)
        s0[l] = a[l] * b[l];
    if (chunks_end > lanes) {
        for (int l = 0; l < lanes; ++l)
            s1[l] = a[lanes + l] * b[lanes + l];
        for (int i = 2 * lanes; i < pairs_end; i += 2 * lanes)
            for (int l = 0; l < lanes; ++l) {
                s0[l] += a[i + l] * b[i + l];
                s1[l] += a[i + lanes + l] * b[i + lanes + l];
            }
        for (int l = 0; l < lanes; ++l)
            s0[l] += s1[l];
        if (chunks_end > pairs_end)
            for (int l = 0; l < lanes; ++l)
                s0[l] += a[pairs_end + l] * b[pairs_end + l];
    }
    for (int l = 0; l < 8; ++l)
        s0[l] += s0[l + 8];
    for (int l = 0; l < 4; ++l)
        s0[l] += s0[l + 4];
    float sum = (s0[0] + s0[2]) + (s0[1] + s0[3]);
    for (int i = chunks_end; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

} // namespace

long long Linear::history_length(int field, int largest_block)
{
    // With 100 taps, a block of 64 gives 100 + 3100 = 3200 floats, and one of 4096 gives 4196. The
    // 1 leaves room for one new frame even when both other terms are 0.
    return field + std::max({1LL, static_cast<long long>(largest_block), 31LL * field});
}

Linear::Linear(int in_channels, int out_channels, int field, bool with_bias, const std::vector<float>& weights,
               double sample_rate)
    : Buffer(in_channels, out_channels, sample_rate)
{
    check_receptive_field(field);
    check_unbacked_sizes(in_channels, out_channels, history_length(field, load_block_size));
    // The weights back the receptive field: counted before any history is sized.
    const std::size_t expected = static_cast<std::size_t>(field) + (with_bias ? 1 : 0);
    if (weights.size() != expected)
        throw std::runtime_error("Params vector does not match expected size based on architecture parameters");
    set_receptive_field(field, static_cast<int>(history_length(field, 0)));
    // Weights {w0, w1, w2, bias} become the kernel {w2, w1, w0}: the reverse walk skips the bias,
    // and w0 meets the newest sample.
    kernel.assign(weights.rbegin() + (with_bias ? 1 : 0), weights.rend()); // oldest sample first
    bias = with_bias ? weights[field] : 0.0f;
    has_bias = with_bias;
}

void Linear::set_max_block_size(int n)
{
    max_block_size = n;
    resize_histories(history_length(history_window, n));
}

void Linear::process(const double* const* inputs, double* const* outputs, int frames)
{
    if (frames <= 0)
        return; // a negative count would move the history offset backwards
    const int channels = std::min(num_input_channels, num_output_channels);
    const long long length = static_cast<long long>(input_buffers[0].size());
    // A block longer than the histories were sized for goes in pieces rather than growing them.
    const int piece = static_cast<int>(std::min<long long>(INT_MAX, length - history_window));
    for (int done = 0; done < frames;) {
        const int n = std::min(frames - done, piece);
        if (length < static_cast<long long>(input_buffer_offset) + n)
            rewind_buffers();
        for (int c = 0; c < num_input_channels; ++c) {
            float* history = input_buffers[c].data() + input_buffer_offset;
            for (int j = 0; j < n; ++j)
                history[j] = static_cast<float>(inputs[c][done + j]);
        }
        for (int c = 0; c < channels; ++c) {
            const float* window = input_buffers[c].data() + input_buffer_offset - history_window + 1;
            for (int j = 0; j < n; ++j)
                outputs[c][done + j] =
                    static_cast<double>(fixed_order_dot(kernel.data(), window + j, history_window) + bias);
        }
        input_buffer_offset += n;
        done += n;
    }
    for (int c = channels; c < num_output_channels; ++c)
        std::fill(outputs[c], outputs[c] + frames, 0.0);
}

long long Linear::multiply_adds_per_sample() const
{
    // Only paired channels are filtered, whereas buffer_floats() counts every input channel
    // because each keeps a history.
    return limits::count_mul(history_window, std::min(num_input_channels, num_output_channels));
}

long long Linear::buffer_floats() const
{
    return limits::count_mul(num_input_channels, history_length(history_window, load_block_size));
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
    // Required, unlike the channel counts: at() throws when the key is absent.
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
