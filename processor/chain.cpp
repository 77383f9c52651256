/*
 * Processes the signal before and after a model: input gain ahead of it, then gate, tone, cabinet
 * and output gain behind it. set() turns the parameter array into the gains and settings that
 * gain_input() and after_model() use, and set_cabinet() supplies the convolvers. Gates, tone
 * stacks, convolvers and scratch buffers are held per channel.
 */
#include "chain.h"

#include <algorithm>
#include <cmath>

#include "parameters.h"

namespace ryk::processor {

GateSettings gate_settings_of(const float* values)
{
    GateSettings g;
    g.threshold_db = values[static_cast<int>(Parameter::gate_threshold)];
    g.hysteresis_db = values[static_cast<int>(Parameter::gate_hysteresis)];
    g.attack_ms = values[static_cast<int>(Parameter::gate_attack)];
    g.hold_ms = values[static_cast<int>(Parameter::gate_hold)];
    g.release_ms = values[static_cast<int>(Parameter::gate_release)];
    return g;
}

ToneSettings tone_settings_of(const float* values)
{
    ToneSettings t;
    t.bass_db = values[static_cast<int>(Parameter::bass)];
    t.mid_db = values[static_cast<int>(Parameter::mid)];
    t.treble_db = values[static_cast<int>(Parameter::treble)];
    t.presence_db = values[static_cast<int>(Parameter::presence)];
    return t;
}

// Calibration adds the interface level minus the model's level: 12 against 18 lowers the gain by 6
// dB. A NaN model level counts as unknown and leaves the input gain alone.
double input_gain_db_of(const float* values, double model_level)
{
    double db = values[static_cast<int>(Parameter::input_gain)];
    if (values[static_cast<int>(Parameter::calibrate)] > 0.5f && !std::isnan(model_level))
        db += values[static_cast<int>(Parameter::interface_level)] - model_level;
    return db;
}

// The scratch buffers get their full size here, since after_model() writes up to piece_frames
// samples into them without resizing.
Chain::Chain(double rate, int channels)
    : chain_rate(rate), gates(static_cast<std::size_t>(channels)), tones(static_cast<std::size_t>(channels)),
      gains(static_cast<std::size_t>(channels), std::vector<float>(piece_frames)),
      convolved(static_cast<std::size_t>(channels), std::vector<float>(piece_frames))
{
    for (NoiseGate& g : gates)
        g.prepare(rate);
    for (ToneStack& t : tones)
        t.prepare(rate);
}

void Chain::set(const float* values, double model_level)
{
    input_gain = db_to_gain(input_gain_db_of(values, model_level));
    output_gain = db_to_gain(values[static_cast<int>(Parameter::output_gain)]);
    const GateSettings gate = gate_settings_of(values);
    for (NoiseGate& g : gates)
        g.set(gate);
    const ToneSettings tone = tone_settings_of(values);
    for (ToneStack& t : tones)
        t.set(tone);
    cabinet_on = values[static_cast<int>(Parameter::cabinet)] > 0.5f;
}

// A null response removes the cabinet. Otherwise the response needs a channel for each one passed
// to after_model(), which uses that number as an index.
void Chain::set_cabinet(const ImpulseResponse* response)
{
    cabinet.clear();
    if (response == nullptr)
        return;
    for (const std::vector<float>& channel : response->channels)
        cabinet.emplace_back(channel.data(), static_cast<int>(channel.size()), piece_frames);
}

void Chain::gain_input(float* samples, std::size_t frames) const
{
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] *= input_gain;
}

void Chain::after_model(int channel, const float* keys, float* samples, std::size_t frames)
{
    const auto c = static_cast<std::size_t>(channel);
    constexpr auto piece = static_cast<std::size_t>(piece_frames);
    const bool convolving = cabinet_on && !cabinet.empty();
    // Longer blocks are cut to fit the scratch buffers and the convolvers' block limit; the last
    // piece may be shorter.
    for (std::size_t at = 0; at < frames; at += piece) {
        const int n = static_cast<int>(std::min(piece, frames - at));
        float* x = samples + at;
        // The gate's gain is worked out from `keys` but applied to `samples`, so both must hold
        // `frames` values. A passing gate skips detection as well.
        if (!gates[c].passing()) {
            gates[c].detect(keys + at, gains[c].data(), n);
            for (int j = 0; j < n; ++j)
                x[j] *= gains[c][j];
        }
        if (!tones[c].neutral())
            tones[c].process(x, n);
        // The convolver writes to scratch, and the result is copied back so the output gain below
        // applies with or without a cabinet.
        if (convolving) {
            cabinet[c].process(x, convolved[c].data(), n);
            std::copy(convolved[c].begin(), convolved[c].begin() + n, x);
        }
        for (int j = 0; j < n; ++j)
            x[j] *= output_gain;
    }
}

} // namespace ryk::processor
