/*
 * Plays a mono or stereo stream through a model and a cabinet that can be replaced while it runs.
 * process() takes offers from the mailboxes, turns parameter values into ramp targets, then works
 * in pieces: the cleaned input goes to `dry`, its gained copy through the gate's detector and the
 * model into `wet`, and after_model() changes `wet` in place before output gain and bypass.
 * Replaced engines and cabinets pass through retire() to the graveyard, which collect() empties.
 * prepare() must come first, as it sets the ramp lengths and the channel count.
 */
#include "processor.h"

#include <algorithm>
#include <cmath>

namespace ryk::processor {
namespace {

constexpr double fade_seconds = 0.01;
// Tone changes glide for this long, the coefficients recomputed once per piece.
constexpr double tone_glide_seconds = 0.02;

bool same(const GateSettings& a, const GateSettings& b)
{
    return a.threshold_db == b.threshold_db && a.hysteresis_db == b.hysteresis_db && a.attack_ms == b.attack_ms &&
           a.hold_ms == b.hold_ms && a.release_ms == b.release_ms;
}

} // namespace

// A peak at or above the shown value is taken at once and restarts the hold; the hold then runs
// out by whole calls, and only after it does the value fall. At 48000 Hz a block of 480 frames
// lowers it by 20 * 480 / 48000 = 0.2 dB, but not below the block's own level.
void Processor::Meter::update(float peak, int frames, double rate)
{
    const float db =
        peak > 0.0f ? std::max(meter_floor_db, static_cast<float>(20.0 * std::log10(peak))) : meter_floor_db;
    if (db >= value) {
        value = db;
        hold_left = static_cast<int>(meter_hold_seconds * rate);
    } else if (hold_left > 0) {
        hold_left = std::max(0, hold_left - frames);
    } else {
        value = std::max(db, static_cast<float>(value - meter_fall_db_per_second * frames / rate));
    }
}

Processor::Processor()
{
    for (int i = 0; i < parameter_count; ++i)
        values[i].store(parameters[i].fallback, std::memory_order_relaxed);
}

Processor::~Processor()
{
    // The casts bring engines and cabinets to one pointer type, whose virtual destructor serves
    // both; deleting null does nothing.
    for (Resource* r : {static_cast<Resource*>(current), static_cast<Resource*>(fading_out),
                        static_cast<Resource*>(model_mailbox.load()), static_cast<Resource*>(cab),
                        static_cast<Resource*>(cab_fading_out), static_cast<Resource*>(cabinet_mailbox.load())})
        delete r;
    collect();
}

void Processor::prepare(double rate, int, int channels)
{
    host_rate = rate;
    channel_count = std::clamp(channels, 1, max_channels);
    ramp_frames = std::max(1, static_cast<int>(std::lround(fade_seconds * rate)));
    tone_ramp_frames = std::max(1, static_cast<int>(std::lround(tone_glide_seconds * rate)));
    // Both channels are prepared whatever the channel count, because run_piece() asks every gate
    // whether it is passing. The gates get their settings here as well, since follow_parameters()
    // passes on changes only.
    for (int c = 0; c < max_channels; ++c) {
        gates[c].prepare(rate);
        gates[c].set(gate_settings);
        gates[c].reset();
        tones[c].prepare(rate);
        tones[c].reset();
    }
}

void Processor::set(Parameter p, float value)
{
    // Hosts may send values beyond the ranges they were told; the stages' formulas hold within them.
    if (std::isfinite(value))
        values[static_cast<int>(p)].store(std::clamp(value, info(p).minimum, info(p).maximum),
                                          std::memory_order_relaxed);
}

// The exchange returns an engine that was offered but not yet taken, and that one goes to the
// graveyard. Its release order makes the new engine's construction visible to the audio thread. A
// null engine withdraws a waiting offer, as take_offers() passes over null.
void Processor::offer_model(std::unique_ptr<Engine> engine)
{
    retire(model_mailbox.exchange(engine.release(), std::memory_order_acq_rel));
}

void Processor::offer_cabinet(std::unique_ptr<Cabinet> next)
{
    retire(cabinet_mailbox.exchange(next.release(), std::memory_order_acq_rel));
}

// The order decides: a load in progress hides an earlier failure, and a failure hides a model that
// may still be playing. install() clears the failure.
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

// An offer stays in its mailbox while a fade runs: fading_out and cab_fading_out hold one resource
// each, and installing over them would lose the pointer.
void Processor::take_offers()
{
    if (!fading())
        if (Engine* next = model_mailbox.exchange(nullptr, std::memory_order_acq_rel))
            install(next);
    if (!cabinet_fading())
        if (Cabinet* next = cabinet_mailbox.exchange(nullptr, std::memory_order_acq_rel))
            install(next);
}

// Starts the crossfade to `engine`; called only when no fade is running.
void Processor::install(Engine* engine)
{
    fading_out = current;
    fade_from_dry = current == nullptr;
    current = engine;
    // The jump must come first: set_target() ignores a target equal to the present goal, and the
    // last fade left the goal at 1.
    fade.jump_to(0.0f);
    fade.set_target(1.0f, ramp_frames);
    failed = false;
    ++model_count;
}

// A cabinet that is not heard is swapped at once; one that is heard crossfades.
void Processor::install(Cabinet* next)
{
    ++cabinet_count;
    if (cab == nullptr || (cab_on.settled() && cab_on.value() == 0.0f)) {
        retire(cab);
        cab = next;
        return;
    }
    cab_fading_out = cab;
    cab = next;
    cab_fade.jump_to(0.0f);
    cab_fade.set_target(1.0f, ramp_frames);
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
        // Several threads may retire at once, so a slot is claimed by compare-and-swap. `empty` is
        // set anew for each slot because a failed exchange writes the slot's occupant into it.
        Resource* empty = nullptr;
        if (slot.compare_exchange_strong(empty, resource, std::memory_order_acq_rel))
            return;
    }
    // Nowhere to put it: rather a leak than a deallocation on the audio thread.
}

// Runs once per process() call, however many pieces follow. Setting an unchanged target does
// nothing, so a ramp under way keeps its pace.
void Processor::follow_parameters()
{
    float v[parameter_count];
    for (int i = 0; i < parameter_count; ++i)
        v[i] = values[i].load(std::memory_order_relaxed);
    const double level = current != nullptr && current->has_input_level() ? current->input_level() : NAN;
    input_gain.set_target(db_to_gain(input_gain_db_of(v, level)), ramp_frames);
    output_gain.set_target(db_to_gain(get(Parameter::output_gain)), ramp_frames);
    bypass.set_target(get(Parameter::enabled) > 0.5f ? 0.0f : 1.0f, ramp_frames);
    normalise = get(Parameter::normalise) > 0.5f;

    const GateSettings gate = gate_settings_of(v);
    if (!same(gate, gate_settings)) {
        gate_settings = gate;
        for (NoiseGate& g : gates)
            g.set(gate);
    }
    const ToneSettings tone = tone_settings_of(v);
    const double tone_targets[ToneStack::band_count] = {tone.bass_db, tone.mid_db, tone.treble_db, tone.presence_db};
    for (int b = 0; b < ToneStack::band_count; ++b)
        tone_db[b].set_target(tone_targets[b], tone_ramp_frames);

    const bool cab_wanted = cab != nullptr && get(Parameter::cabinet) > 0.5f;
    // Must be tested before set_target() below, which unsettles the ramp; a cabinet switched on is
    // thus reset once, before it is heard.
    if (cab_wanted && cab_on.settled() && cab_on.value() == 0.0f)
        cab->reset(); // its history is stale since it was last heard
    cab_on.set_target(cab_wanted ? 1.0f : 0.0f, ramp_frames);

    if (!played) {
        input_gain.jump_to(input_gain.target());
        output_gain.jump_to(output_gain.target());
        bypass.jump_to(bypass.target());
        cab_on.jump_to(cab_on.target());
        for (auto& band : tone_db)
            band.jump_to(band.target());
    }
}

// Offers are tried again after each piece, so one that waited for a fade need not wait for the end
// of a long block. A call with no frames still takes offers and parameters but leaves the meters
// alone.
void Processor::process(const float* const* inputs, float* const* outputs, int frames)
{
    take_offers();
    follow_parameters();
    in_peak = 0.0f;
    out_peak = 0.0f;
    for (int done = 0; done < frames;) {
        const int n = std::min(piece_frames, frames - done);
        run_piece(inputs, outputs, static_cast<std::size_t>(done), n);
        done += n;
        take_offers();
    }
    if (frames > 0) {
        played = true;
        input_meter.update(in_peak, frames, host_rate);
        output_meter.update(out_peak, frames, host_rate);
    }
}

// All channels' input is copied before any output is written, so the host may pass the same
// buffers for both.
void Processor::run_piece(const float* const* inputs, float* const* outputs, std::size_t offset, int n)
{
    const int channels = channel_count;
    // Non-finite host input is silence: it would otherwise poison a model's state for good.
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < n; ++j) {
            const float x = inputs[c] != nullptr ? inputs[c][offset + j] : 0.0f;
            dry[c][j] = std::isfinite(x) ? x : 0.0f;
            in_peak = std::max(in_peak, std::fabs(dry[c][j]));
        }
    // The dry signal that meets the model's output (bypass, a fade from dry) lags as it does, and
    // so do the gate's gains, keyed on the input.
    const std::size_t lag = current != nullptr ? std::min<std::size_t>(current->latency(), history_frames - 1) : 0;
    // Kept from before history_at moves on, so that the gate's gains land at the same positions as
    // this piece's dry samples.
    const std::size_t piece_at = history_at;
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < n; ++j) {
            const std::size_t at = history_at + static_cast<std::size_t>(j);
            dry_history[c][at % history_frames] = dry[c][j];
            // Early on `at - lag` wraps below zero, which does no harm because 4096 divides the
            // range of the unsigned index: position 0 with lag 3 reads slot 4093, still zero. The
            // lag stops at 4095, since 4096 would read the sample just written.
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
    const bool was_gating = gating;
    // A gate turned off is applied until it has opened, and its delayed gains have caught up.
    bool passing = true;
    for (const NoiseGate& g : gates)
        passing = passing && g.passing();
    if (!passing)
        gate_tail = static_cast<int>(lag);
    // With a lag of 100 and pieces of 64, an opened gate finds the tail at 100, then 36, then 0:
    // two more pieces are gated, which covers the delayed gains. Hence the decision comes before
    // the subtraction.
    gating = current != nullptr && (!passing || gate_tail > 0);
    if (passing)
        gate_tail = std::max(0, gate_tail - n);
    // Gains delayed from before the gate was on were never written (or are stale): the gate starts
    // open, as its detector does.
    // The history is kept at every lag, for a model with another lag that may follow.
    if (gating && !was_gating)
        for (int c = 0; c < channels; ++c)
            std::fill(gate_history[c], gate_history[c] + history_frames, 1.0f);
    if (gating)
        for (int c = 0; c < channels; ++c) {
            gates[c].detect(gained[c], gate_gains[c], n);
            for (int j = 0; j < n; ++j) {
                const std::size_t at = piece_at + static_cast<std::size_t>(j);
                gate_history[c][at % history_frames] = gate_gains[c][j];
                gate_gains[c][j] = gate_history[c][(at - lag) % history_frames];
            }
        }
    if (current != nullptr)
        current->process(gained_ptrs, wet_ptrs, n, normalise);
    else
        for (int c = 0; c < channels; ++c)
            std::copy(dry[c], dry[c] + n, wet[c]);
    const bool was_fading = fading();
    // One row of fade values serves both kinds of crossfade and all channels. The tests for f == 1
    // below keep a finished fade from altering the new signal by rounding.
    if (was_fading)
        for (int j = 0; j < n; ++j)
            fades[j] = fade.next();
    if (fading_out != nullptr) {
        // The outgoing engine hears the same input, and the two outputs are mixed before
        // after_model(), so the later stages see a single signal.
        fading_out->process(gained_ptrs, old_ptrs, n, normalise);
        for (int j = 0; j < n; ++j) {
            const float f = fades[j];
            for (int c = 0; c < channels; ++c)
                wet[c][j] = f == 1.0f ? wet[c][j] : old[c][j] + (wet[c][j] - old[c][j]) * f;
        }
    }
    // Without a model the input passes untouched; the first model's stages start with it, from a
    // fade that leaves the dry signal after them.
    if (current != nullptr)
        after_model(n);
    if (fade_from_dry)
        for (int j = 0; j < n; ++j) {
            const float f = fades[j];
            for (int c = 0; c < channels; ++c)
                wet[c][j] = f == 1.0f ? wet[c][j] : aligned[c][j] + (wet[c][j] - aligned[c][j]) * f;
        }
    if (was_fading && fade.settled())
        finish_fade();
    const bool through = bypass.settled() && bypass.value() == 0.0f;
    for (int j = 0; j < n; ++j) {
        const float g = output_gain.next();
        const float b = through ? 0.0f : bypass.next();
        for (int c = 0; c < channels; ++c) {
            const float w = wet[c][j] * g;
            float* out = outputs[c];
            if (out != nullptr) {
                const float y = b == 0.0f ? w : b == 1.0f ? aligned[c][j] : w + (aligned[c][j] - w) * b;
                out[offset + j] = y;
                out_peak = std::max(out_peak, std::fabs(y));
            }
        }
    }
}

// The gate's gain, the tone stack and the cabinet, on the model's output in `wet`.
void Processor::after_model(int n)
{
    const int channels = channel_count;
    if (gating)
        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < n; ++j)
                wet[c][j] *= gate_gains[c][j];

    bool gliding = false;
    for (auto& band : tone_db)
        if (!band.settled()) {
            gliding = true;
            // The coefficients are set once per piece, yet the ramp counts frames, so it must be
            // stepped n times to keep its length.
            for (int j = 0; j < n; ++j)
                band.next();
        }
    // The comparisons catch bands that jumped instead of gliding, as before the first audio: their
    // ramps are settled while tone_now still holds other values.
    if (gliding || tone_db[0].value() != tone_now.bass_db || tone_db[1].value() != tone_now.mid_db ||
        tone_db[2].value() != tone_now.treble_db || tone_db[3].value() != tone_now.presence_db) {
        tone_now = ToneSettings{tone_db[0].value(), tone_db[1].value(), tone_db[2].value(), tone_db[3].value()};
        for (int c = 0; c < channels; ++c)
            tones[c].set(tone_now);
    }
    if (!tones[0].neutral())
        for (int c = 0; c < channels; ++c)
            tones[c].process(wet[c], n);

    cabinet_stage(n);
}

void Processor::cabinet_stage(int n)
{
    if (cab == nullptr || (cab_on.settled() && cab_on.value() == 0.0f)) {
        // A swap begun as the switch went off is over: nothing more of either response is heard.
        if (cab_fading_out != nullptr) {
            // Left in place, the old cabinet would keep cabinet_fading() true and shut out later
            // offers.
            retire(cab_fading_out);
            cab_fading_out = nullptr;
            cab_fade.jump_to(1.0f);
        }
        return;
    }
    const int channels = channel_count;
    // The responses write to buffers of their own because `wet` must stay whole: it feeds the
    // outgoing cabinet too and is the other side of the on/off mix.
    for (int c = 0; c < channels; ++c)
        cab->process(c, wet[c], cab_new[c], n);
    if (cab_fading_out != nullptr)
        for (int c = 0; c < channels; ++c)
            cab_fading_out->process(c, wet[c], cab_old[c], n);
    for (int j = 0; j < n; ++j) {
        const float f = cab_fading_out != nullptr ? cab_fade.next() : 1.0f;
        const float on = cab_on.next();
        for (int c = 0; c < channels; ++c) {
            const float x = wet[c][j];
            // First the swap, then the switch: with old 0.2, new 0.6 and f 0.5, y is 0.4; with x
            // 0.8 and on 0.25, the result is 0.8 - 0.4 * 0.25 = 0.7.
            const float y = f == 1.0f ? cab_new[c][j] : cab_old[c][j] + (cab_new[c][j] - cab_old[c][j]) * f;
            wet[c][j] = on == 1.0f ? y : x + (y - x) * on;
        }
    }
    if (cab_fading_out != nullptr && cab_fade.settled()) {
        retire(cab_fading_out);
        cab_fading_out = nullptr;
    }
}

} // namespace ryk::processor
