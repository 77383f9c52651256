/*
 * Filters each channel through one shared kernel held against a sliding history of past samples.
 * parse_config() turns the JSON into a LinearConfig, whose create() builds the model; the
 * constructor checks counts and footprint before it sets the receptive field, and stores the
 * kernel reversed to match the time order of the histories. process() appends each piece of input
 * to the histories at one shared offset, takes a dot product per output frame and moves the offset
 * on, rewinding when a history has no room left.
 */
#include "architectures/linear.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "loading/json_read.h"
#include "loading/model_loader.h"
#include "runtime/kernels/select.h"
#include "runtime/limits.h"

namespace ryk {
void LinearShape::check() const
{
    check_receptive_field(receptive_field);
    // No weight stands for Linear's channels.
    if (in_channels > limits::max_unbacked_channels || out_channels > limits::max_unbacked_channels)
        throw std::runtime_error("Linear: channel counts (" + std::to_string(in_channels) + " in, " +
                                 std::to_string(out_channels) + " out) must be at most " +
                                 std::to_string(limits::max_unbacked_channels));
    const long long history = floats(load_block_size);
    if (history > limits::max_history_floats)
        throw std::runtime_error("Linear: the input histories would hold " + std::to_string(history) +
                                 " floats, more than the limit of " + std::to_string(limits::max_history_floats));
}

long long LinearShape::multiply_adds() const
{
    // An input channel without an output is stored but not filtered: 2 in, 1 out and a field of
    // 100 cost 100 multiply-adds, not 200.
    return limits::count_mul(receptive_field, std::min(in_channels, out_channels));
}

long long LinearShape::floats(int frames) const
{
    return limits::count_mul(in_channels, Linear::history_length(receptive_field, frames));
}

long long Linear::history_length(int field, int largest_block)
{
    // A field of 4 with blocks of 64 gives 4 + max(1, 64, 124) = 128 floats. The 1 leaves room for
    // a frame even when field and block are both 0, so process() can advance.
    return field + std::max({1LL, static_cast<long long>(largest_block), 31LL * field});
}

Linear::Linear(int in_channels, int out_channels, int field, bool with_bias, const std::vector<float>& weights,
               double sample_rate)
    : Buffer(in_channels, out_channels, sample_rate), shape{field, with_bias, in_channels, out_channels}
{
    shape.check();
    // The weights back the receptive field: counted before any history is sized.
    if (static_cast<long long>(weights.size()) != shape.weight_count())
        throw std::runtime_error("Params vector does not match expected size based on architecture parameters");
    check_footprint(*this, footprint());
    set_receptive_field(field, static_cast<int>(history_length(field, 0)));
    // With a bias, weights {a, b, c, bias} become the kernel {c, b, a}: the reverse walk starts
    // one past the bias. The exact size check above is what makes this and weights[field] stay in
    // range.
    kernel.assign(weights.rbegin() + (with_bias ? 1 : 0), weights.rend()); // oldest sample first
    bias = with_bias ? weights[field] : 0.0f;
    has_bias = with_bias;
}

void Linear::set_max_block_size(int n)
{
    max_block_size_ = n;
    resize_histories(history_length(history_window, n));
}

void Linear::process(const double* const* inputs, double* const* outputs, int frames)
{
    if (frames <= 0)
        return; // a negative count would move the history offset backwards
    const int channels = std::min(num_input_channels(), num_output_channels());
    const auto& dot_frames = kernels::active().columns.dot_frames;
    const long long length = static_cast<long long>(input_buffers[0].size());
    // A block longer than the histories were sized for goes in pieces rather than growing them.
    const int piece = static_cast<int>(std::min<long long>(INT_MAX, length - history_window));
    for (int done = 0; done < frames;) {
        const int n = std::min(frames - done, piece);
        if (length < static_cast<long long>(input_buffer_offset) + n)
            rewind_buffers();
        // Every input of the piece is read before any output of it is written, so an output array
        // may be the input array itself.
        for (int c = 0; c < num_input_channels(); ++c) {
            float* history = input_buffers[c].data() + input_buffer_offset;
            for (int j = 0; j < n; ++j)
                history[j] = static_cast<float>(inputs[c][done + j]);
        }
        for (int c = 0; c < channels; ++c) {
            // Frame j uses the window that ends at its own sample, offset + j. With a field of 4
            // and an offset of 10, frame 0 reads entries 7 to 10.
            const float* window = input_buffers[c].data() + input_buffer_offset - history_window + 1;
            // The kernel's fixed order (see Columns::dot_frames) keeps the bits whatever the build.
            float sums[64];
            // Batches of 64 let the sums sit on the stack; 150 frames run as 64, 64 and 22.
            for (int j = 0; j < n; j += 64) {
                const int count = std::min(64, n - j);
                dot_frames(kernel.data(), window + j, history_window, count, sums);
                for (int i = 0; i < count; ++i)
                    outputs[c][done + j + i] = static_cast<double>(sums[i] + bias);
            }
        }
        // The offset is common to all channels, so it moves only after the last one has been
        // filtered.
        input_buffer_offset += n;
        done += n;
    }
    for (int c = channels; c < num_output_channels(); ++c)
        std::fill(outputs[c], outputs[c] + frames, 0.0);
}

Footprint Linear::footprint() const
{
    Footprint own;
    own.floats = shape.floats(load_block_size);
    own.multiply_adds = shape.multiply_adds();
    own.warm_up_multiply_adds = warm_up_multiply_adds(*this, own.multiply_adds);
    return own;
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
    // Only negative values stop here; any other bound on the field is left to LinearShape::check()
    // when the model is built.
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
