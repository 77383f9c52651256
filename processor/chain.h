// The amp chain's stages around a model, at the model's rate, with no files, threads or ramps:
// input gain and calibration, the noise gate's detector keyed on the gained input, (the model),
// the gate's gain, the tone stack, the cabinet and the output gain. Settings take effect at once.
// `ryk render` and the web module run it; after set() and set_cabinet(), nothing allocates.
#pragma once

#include <cstddef>
#include <vector>

#include <ryk/effects.h>

#include "impulse_response.h"

namespace ryk::processor {

// The largest number of host frames the processor takes at once, the largest block every model is
// reset for, and the chain's pieces (its convolvers' block).
inline constexpr int piece_frames = 64;

// The chain's settings from a table of parameter values (indexed by Parameter), as the processor
// reads them; shared with the offline paths so that all compute alike.
GateSettings gate_settings_of(const float* values);
ToneSettings tone_settings_of(const float* values);
// The input gain in dB: the gain knob, plus the calibration when it is on and the model gives its
// level (`model_level`, dBu; NAN: none).
double input_gain_db_of(const float* values, double model_level);

class Chain {
  public:
    // Off the audio thread: every stage at its default, no cabinet.
    Chain(double rate, int channels);
    double rate() const { return chain_rate; }

    // The parameter values (indexed by Parameter, within their ranges) and the model's level (as
    // input_gain_db_of takes it). No allocation; the gate and the tone stack keep their state.
    void set(const float* values, double model_level);
    // The cabinet's responses (at this chain's rate, one per channel), built into convolvers:
    // allocates. Null: none.
    void set_cabinet(const ImpulseResponse* response);

    // The input gain and calibration, on model-rate input as it arrives (any order: no state).
    void gain_input(float* samples, std::size_t frames) const;
    // Whether after_model needs keys: the gate is on, or turned off but not yet fully open.
    bool gating() const { return !gates[0].passing(); }
    // The stages after the model, on the model's output of `channel` (scaled as render scales it),
    // in place: the gain of the gate keyed on `keys` (the gained input of the same frames; unused
    // when the gate is off), the tone stack, the cabinet and the output gain. Called for each
    // channel's stream in order, in pieces that start on a multiple of piece_frames.
    void after_model(int channel, const float* keys, float* samples, std::size_t frames);

  private:
    double chain_rate;
    float input_gain = 1.0f;
    float output_gain = 1.0f;
    bool cabinet_on = true;
    std::vector<NoiseGate> gates;
    std::vector<ToneStack> tones;
    std::vector<Convolver> cabinet;
    std::vector<std::vector<float>> gains;
    std::vector<std::vector<float>> convolved;
};

} // namespace ryk::processor
