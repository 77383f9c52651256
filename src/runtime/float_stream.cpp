/*
 * Runs a double-precision model on float buffers of any length. prepare_stream() resets the model,
 * applies an optional size and works out the gain, which it only reports: the stream itself does
 * not apply it. FloatStream then cuts each call into blocks of at most max_block frames,
 * converting through its own buffers on the way in and out.
 */
#include <ryk/float_stream.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ryk {

PreparedStream prepare_stream(DSP& model, const StreamSettings& settings)
{
    PreparedStream prepared;
    // The rate the model expects wins; the settings' rate is used only when the model reports none
    // above zero.
    prepared.sample_rate = model.expected_sample_rate() > 0 ? model.expected_sample_rate() : settings.sample_rate;
    model.reset(prepared.sample_rate, settings.max_block);
    if (settings.mono_only && model.num_input_channels() != 1)
        throw std::runtime_error("Error: render tool currently supports mono input only (model has " +
                                 std::to_string(model.num_input_channels()) + " input channels)");
    if (settings.size) {
        auto* slimmable = dynamic_cast<SlimmableModel*>(&model);
        // A size requested of a model that cannot change size is an error only if the settings
        // insist; otherwise it is ignored and sized is not set.
        if (slimmable == nullptr && settings.size_needs_forms)
            throw std::runtime_error(std::string("Error: ") + no_cheaper_forms);
        if (slimmable != nullptr) {
            slimmable->set_slimmable_size(*settings.size);
            prepared.sized = true;
        }
    }
    const std::optional<double> loudness = model.metadata().loudness;
    prepared.has_loudness = loudness.has_value();
    if (loudness)
        prepared.gain = loudness_gain(*loudness, settings.target_loudness);
    return prepared;
}

// The buffers are built before the body can reject max_block_, so their length is clamped to 1: a
// negative value would otherwise convert to a huge size. The channel pointers stay valid because
// the buffers are not resized afterwards.
FloatStream::FloatStream(DSP& model_, int max_block_)
    : model(model_), max_block(max_block_),
      in(static_cast<std::size_t>(model_.num_input_channels()), std::vector<double>(std::max(max_block_, 1), 0.0)),
      out(static_cast<std::size_t>(model_.num_output_channels()), std::vector<double>(std::max(max_block_, 1), 0.0))
{
    if (max_block_ < 1)
        throw std::invalid_argument("Error: a float stream needs a largest block of at least 1 frame (given " +
                                    std::to_string(max_block_) + ")");
    for (auto& channel : in)
        in_ptrs.push_back(channel.data());
    for (auto& channel : out)
        out_ptrs.push_back(channel.data());
    first_only.assign(out.size(), nullptr);
}

void FloatStream::process(const float* const* inputs, float* const* outputs, std::size_t frames)
{
    // With max_block 512, 1000 frames run as 512 and then 488.
    for (std::size_t offset = 0; offset < frames; offset += static_cast<std::size_t>(max_block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(max_block), frames - offset));
        for (std::size_t c = 0; c < in.size(); ++c)
            std::copy(inputs[c] + offset, inputs[c] + offset + n, in[c].begin());
        model.process(in_ptrs.data(), out_ptrs.data(), n);
        for (std::size_t c = 0; c < out.size(); ++c)
            if (outputs[c] != nullptr)
                for (int j = 0; j < n; ++j)
                    outputs[c][offset + j] = static_cast<float>(out[c][j]);
    }
}

void FloatStream::process_first(const float* input, float* output, std::size_t frames)
{
    if (in.size() != 1 || out.empty())
        throw std::invalid_argument("Error: process_first needs a model of one input channel and at least one output");
    // Only entry 0 is ever set, so the remaining outputs stay null and process() drops them. The
    // address of input serves as the one-entry channel array, hence the single-input check.
    first_only[0] = output;
    process(&input, first_only.data(), frames);
}

} // namespace ryk
