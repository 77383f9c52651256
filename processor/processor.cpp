#include "processor.h"

#include <algorithm>
#include <cmath>

namespace ryk::processor {
namespace {

constexpr double fade_seconds = 0.01;

} // namespace

Processor::Processor()
{
    for (int i = 0; i < parameter_count; ++i)
        values[i].store(parameters[i].fallback, std::memory_order_relaxed);
}

Processor::~Processor()
{
    for (Engine* e : {current, fading_out, model_mailbox.load()})
        delete e;
    collect();
}

void Processor::prepare(double rate, int, int channels)
{
    host_rate = rate;
    channel_count = std::clamp(channels, 1, max_channels);
    ramp_frames = std::max(1, static_cast<int>(std::lround(fade_seconds * rate)));
}

void Processor::set(Parameter p, float value)
{
    if (std::isfinite(value))
        values[static_cast<int>(p)].store(value, std::memory_order_relaxed);
}

void Processor::offer_model(std::unique_ptr<Engine> engine)
{
    retire(model_mailbox.exchange(engine.release(), std::memory_order_acq_rel));
}

Status Processor::status() const
{
    if (loading)
        return Status::loading;
    if (failed)
        return Status::failed;
    return current != nullptr ? Status::loaded : Status::no_model;
}

bool Processor::has_garbage() const
{
    for (const auto& slot : graveyard)
        if (slot.load(std::memory_order_relaxed) != nullptr)
            return true;
    return false;
}

void Processor::collect()
{
    for (auto& slot : graveyard)
        delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

// Starts the crossfade to `engine`; called only when no fade is running.
void Processor::install(Engine* engine)
{
    fading_out = current;
    fade_from_dry = current == nullptr;
    current = engine;
    fade.jump_to(0.0f);
    fade.set_target(1.0f, ramp_frames);
    failed = false;
}

void Processor::finish_fade()
{
    retire(fading_out);
    fading_out = nullptr;
    fade_from_dry = false;
}

void Processor::retire(Resource* resource)
{
    if (resource == nullptr)
        return;
    for (auto& slot : graveyard) {
        Resource* empty = nullptr;
        if (slot.compare_exchange_strong(empty, resource, std::memory_order_acq_rel))
            return;
    }
    // Nowhere to put it: rather a leak than a deallocation on the audio thread.
}

void Processor::follow_parameters()
{
    double input_db = get(Parameter::input_gain);
    if (get(Parameter::calibrate) > 0.5f && current != nullptr && current->has_input_level())
        input_db += get(Parameter::interface_level) - current->input_level();
    input_gain.set_target(db_to_gain(input_db), ramp_frames);
    output_gain.set_target(db_to_gain(get(Parameter::output_gain)), ramp_frames);
    bypass.set_target(get(Parameter::enabled) > 0.5f ? 0.0f : 1.0f, ramp_frames);
    normalise = get(Parameter::normalise) > 0.5f;
    if (!played) {
        input_gain.jump_to(input_gain.target());
        output_gain.jump_to(output_gain.target());
        bypass.jump_to(bypass.target());
    }
}

void Processor::process(const float* const* inputs, float* const* outputs, int frames)
{
    if (!fading())
        if (Engine* next = model_mailbox.exchange(nullptr, std::memory_order_acq_rel))
            install(next);
    follow_parameters();
    for (int done = 0; done < frames;) {
        const int n = std::min(piece_frames, frames - done);
        run_piece(inputs, outputs, static_cast<std::size_t>(done), n);
        done += n;
        if (!fading())
            if (Engine* next = model_mailbox.exchange(nullptr, std::memory_order_acq_rel))
                install(next);
    }
    if (frames > 0)
        played = true;
}

void Processor::run_piece(const float* const* inputs, float* const* outputs, std::size_t offset, int n)
{
    const int channels = channel_count;
    // Non-finite host input is silence: it would otherwise poison a model's state for good.
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < n; ++j) {
            const float x = inputs[c] != nullptr ? inputs[c][offset + j] : 0.0f;
            dry[c][j] = std::isfinite(x) ? x : 0.0f;
        }
    // The dry signal that meets the model's output (bypass, a fade from dry) lags as it does.
    const std::size_t lag = current != nullptr ? std::min<std::size_t>(current->latency(), history_frames - 1) : 0;
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < n; ++j) {
            const std::size_t at = history_at + static_cast<std::size_t>(j);
            dry_history[c][at % history_frames] = dry[c][j];
            aligned[c][j] = dry_history[c][(at - lag) % history_frames];
        }
    history_at += static_cast<std::size_t>(n);
    for (int j = 0; j < n; ++j) {
        const float g = input_gain.next();
        for (int c = 0; c < channels; ++c)
            gained[c][j] = dry[c][j] * g;
    }
    float* gained_ptrs[max_channels] = {gained[0], gained[1]};
    float* wet_ptrs[max_channels] = {wet[0], wet[1]};
    float* old_ptrs[max_channels] = {old[0], old[1]};
    if (current != nullptr)
        current->process(gained_ptrs, wet_ptrs, n, normalise);
    else
        for (int c = 0; c < channels; ++c)
            std::copy(dry[c], dry[c] + n, wet[c]);
    if (fading()) {
        if (fading_out != nullptr)
            fading_out->process(gained_ptrs, old_ptrs, n, normalise);
        for (int j = 0; j < n; ++j) {
            const float f = fade.next();
            for (int c = 0; c < channels; ++c) {
                const float from = fading_out != nullptr ? old[c][j] : aligned[c][j];
                wet[c][j] = f == 1.0f ? wet[c][j] : from + (wet[c][j] - from) * f;
            }
        }
        if (fade.settled())
            finish_fade();
    }
    const bool through = bypass.settled() && bypass.value() == 0.0f;
    for (int j = 0; j < n; ++j) {
        const float g = output_gain.next();
        const float b = through ? 0.0f : bypass.next();
        for (int c = 0; c < channels; ++c) {
            const float w = wet[c][j] * g;
            float* out = outputs[c];
            if (out != nullptr)
                out[offset + j] = b == 0.0f ? w : b == 1.0f ? aligned[c][j] : w + (aligned[c][j] - w) * b;
        }
    }
}

} // namespace ryk::processor
