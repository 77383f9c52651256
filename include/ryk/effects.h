// The amp chain's signal-processing stages, one channel each, in 32-bit floats: a noise gate's
// detector, a tone stack of biquads and a zero-latency convolver for cabinet impulse responses.
// Preparing and setting run off the audio thread or allocate nothing; process and detect never
// allocate, and give the same bits at every instruction-set level with fused multiply-add.
#pragma once

#include <memory>

namespace ryk {

struct GateSettings {
    double threshold_db = -100.0; // at or below -100 dB: off, gains exactly 1
    double hysteresis_db = 6.0;   // closes this far below the threshold
    double attack_ms = 0.5;
    double hold_ms = 50.0;
    double release_ms = 100.0;
};

// The detector, keyed on the input; its gains are applied after the model. The gate opens when
// |key| reaches the threshold, stays open while |key| stays above the threshold less the
// hysteresis, closes once it has stayed below for the hold time; the gain follows with the attack
// and release time constants.
class NoiseGate {
  public:
    void prepare(double sample_rate);                        // off the audio thread
    void set(const GateSettings& settings);                  // no allocation
    void reset();                                            // open, envelope cleared
    bool off() const;                                        // threshold at or below -100 dB
    void detect(const float* key, float* gains, int frames); // gains in [0, 1], smoothed: never a click
    // Off and fully open, its gains exactly 1: a closed gate turned off opens with its attack first.
    bool passing() const;

  private:
    void update();

    double rate_ = 48000.0;
    GateSettings settings_;
    bool off_ = true;
    float open_level_ = 0.0f, close_level_ = 0.0f;
    float attack_ = 0.0f, release_ = 0.0f; // one-pole coefficients per sample
    int hold_frames_ = 0;
    float gain_ = 1.0f, rest_ = 0.0f; // rest_ = 1 - gain_, kept on its own while opening
    int hold_left_ = 0;
    bool open_ = true;
};

struct ToneSettings {
    double bass_db = 0, mid_db = 0, treble_db = 0, presence_db = 0; // each -12..+12 (beyond: the limit; NaN: 0)
};

// Low shelf (bass), peaking mid, high shelf (treble) and a second high shelf (presence), RBJ
// cookbook biquads at fixed frequencies (see effects.cpp).
class ToneStack {
  public:
    void prepare(double sample_rate);
    void set(const ToneSettings& settings); // coefficients recomputed when a value changes; no allocation
    void reset();
    bool neutral() const;                     // every band at 0 dB
    void process(float* samples, int frames); // in place; a band at 0 dB is bypassed exactly (bits untouched)

    static constexpr int band_count = 4;

  private:
    struct Band {
        double gain_db = 0.0;
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        float s1 = 0.0f, s2 = 0.0f;
    };
    void design(int band);

    double rate_ = 48000.0;
    Band bands_[band_count];
};

// One channel, one impulse response at the processing rate, zero latency.
class Convolver {
  public:
    Convolver(const float* ir, int ir_frames, int max_block); // off the audio thread: partitions, transforms, allocates
    ~Convolver();
    Convolver(Convolver&&) noexcept;
    Convolver& operator=(Convolver&&) noexcept;
    void reset();
    void process(const float* input, float* output,
                 int frames); // frames <= max_block; input may equal output; no allocation
    int ir_frames() const;

  private:
    struct State; // the partitions, spectra and schedule (convolver.cpp)
    std::unique_ptr<State> state_;
};

} // namespace ryk
