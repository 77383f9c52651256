/*
 * Gives a model its default behaviour: process() passes input through, and the warm-up runs
 * silence through process() ahead of real signal. reset() records the rate, sets the block size
 * and then warms up, in that order, because the warm-up reads both. The cost estimate rounds to
 * whole blocks as the warm-up does, so the two agree. A per-thread flag lets a scope suppress the
 * feeding.
 */
#include <ryk/dsp.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/footprint.h"
#include "runtime/limits.h"

namespace ryk {

DSP::DSP(int input_channels, int output_channels, double sample_rate)
    : expected_sample_rate_(sample_rate), num_input_channels_(input_channels), num_output_channels_(output_channels)
{
    if (input_channels <= 0 || output_channels <= 0)
        throw std::runtime_error("Channel counts must be positive");
}

void DSP::process(const double* const* inputs, double* const* outputs, int frames)
{
    if (frames <= 0)
        return;
    // With 2 inputs and 3 outputs, channels 0 and 1 are copied and channel 2 is silenced; surplus
    // inputs are ignored. A channel processed in place needs no copy.
    const int copied = std::min(num_input_channels_, num_output_channels_);
    for (int c = 0; c < copied; ++c)
        if (outputs[c] != inputs[c])
            std::copy(inputs[c], inputs[c] + frames, outputs[c]);
    for (int c = copied; c < num_output_channels_; ++c)
        std::fill(outputs[c], outputs[c] + frames, 0.0);
}

void check_block_size(int max_block_size)
{
    if (max_block_size < 0)
        throw std::invalid_argument("max_block_size (" + std::to_string(max_block_size) + ") must not be negative");
}

void DSP::reset(double sample_rate, int largest_block)
{
    // Checked first, so a negative size throws before any state changes.
    check_block_size(largest_block);
    record_reset(sample_rate);
    set_max_block_size(largest_block);
    warm_up();
}

void DSP::record_reset(double sample_rate)
{
    external_sample_rate_ = sample_rate;
    has_external_sample_rate_ = true;
    was_reset_ = true;
}

void DSP::set_metadata(ModelMetadata metadata)
{
    metadata_ = std::move(metadata);
}

namespace {

thread_local bool warm_ups_skipped = false;

int warm_up_block(const DSP& model)
{
    // After a reset the block is a fixed size, whatever the caller's largest block; before one it
    // follows the model's own size, with 0 read as the default that warm_up() is about to set.
    if (model.was_reset())
        return reset_warm_up_block_size;
    return model.max_block_size() == 0 ? load_block_size : std::max(1, model.max_block_size());
}

} // namespace

void DSP::warm_up()
{
    // Runs ahead of the skip test, so a model without a block size gets one even when warm-ups are
    // suppressed.
    if (max_block_size_ == 0)
        set_max_block_size(load_block_size);
    const int samples = warm_up_sample_count();
    if (samples <= 0 || warm_ups_skipped)
        return;
    const long long block = warm_up_block(*this);
    // Rounds up to whole blocks: 100 samples with a block of 64 give 128. The pieces fed are
    // capped at max_block_size_, so a cap of 48 delivers those 128 frames as 48, 48 and 32.
    const long long total = (samples + block - 1) / block * block;
    feed_silence(total, static_cast<int>(std::min<long long>(block, std::max(1, max_block_size_))));
}

void DSP::feed_silence(long long frames, int piece)
{
    std::vector<std::vector<double>> in(num_input_channels_, std::vector<double>(piece, 0.0));
    std::vector<std::vector<double>> out(num_output_channels_, std::vector<double>(piece, 0.0));
    std::vector<const double*> in_ptrs;
    std::vector<double*> out_ptrs;
    for (auto& ch : in)
        in_ptrs.push_back(ch.data());
    for (auto& ch : out)
        out_ptrs.push_back(ch.data());
    for (long long done = 0; done < frames; done += piece)
        process(in_ptrs.data(), out_ptrs.data(), static_cast<int>(std::min<long long>(piece, frames - done)));
}

// Saves the previous flag so that nested scopes restore it correctly: leaving an inner one keeps
// warm-ups off until the outermost ends. Only the constructing thread is affected.
WithoutWarmUp::WithoutWarmUp() : outer(warm_ups_skipped)
{
    warm_ups_skipped = true;
}

WithoutWarmUp::~WithoutWarmUp()
{
    warm_ups_skipped = outer;
}

long long warm_up_multiply_adds(const DSP& model, long long multiply_adds)
{
    const long long samples = model.warm_up_sample_count();
    if (samples <= 0)
        return 0;
    const long long block = warm_up_block(model);
    const long long whole_blocks = (samples + block - 1) / block;
    return limits::count_mul(limits::count_mul(whole_blocks, block), multiply_adds);
}

Footprint footprint_of(const DSP& model)
{
    const auto* accounted = dynamic_cast<const Accounted*>(&model);
    return accounted ? accounted->footprint() : Footprint{};
}

double DSP::get_loudness() const
{
    if (!metadata_.loudness)
        throw std::runtime_error("Asked for loudness of a model that doesn't know how loud it is!");
    return *metadata_.loudness;
}

} // namespace ryk
