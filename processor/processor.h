// The processor behind every plug-in format, in plain C++: input gain, input calibration, the noise
// gate's detector keyed on the input, a model switched with crossfades, the gate's gain, the tone
// stack, a cabinet impulse response switched and swapped with crossfades, output gain, bypass,
// latency and meters. prepare() and the resources' construction run off the audio thread;
// process() runs on it and never allocates, locks or waits. Parameters are plain values that any
// thread may set; resources are handed over through lock-free mailboxes, and the ones the audio
// thread lets go wait in a graveyard until collect() frees them off the audio thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <ryk/effects.h>

#include "cabinet.h"
#include "chain.h"
#include "engine.h"
#include "parameters.h"
#include "ramp.h"
#include "resource.h"

namespace ryk::processor {

enum class Status : int { no_model = 0, loading = 1, loaded = 2, failed = 3 };

class Processor {
  public:
    static constexpr int max_channels = 2;

    Processor();
    ~Processor();
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // Off the audio thread, before the first process(). `max_block` is a hint: process() takes
    // blocks of any length.
    void prepare(double host_rate, int max_block, int channels);
    double rate() const { return host_rate; }
    int channels() const { return channel_count; }

    // Any thread; read at the start of the next process(). Non-finite values are ignored, others
    // taken within the parameter's range.
    void set(Parameter p, float value);
    float get(Parameter p) const { return values[static_cast<int>(p)].load(std::memory_order_relaxed); }

    // Any thread: the engine is played from the next process() on (after the running fade, if one
    // is running). An engine offered before the last one was taken replaces it.
    void offer_model(std::unique_ptr<Engine> engine);
    // The same for a cabinet built for this processor's rate and channels.
    void offer_cabinet(std::unique_ptr<Cabinet> cabinet);

    // Audio thread. Null channel pointers read silence and write nothing.
    void process(const float* const* inputs, float* const* outputs, int frames);

    // Audio thread, between process() calls: what is playing.
    const Engine* model() const { return current; }
    int latency() const { return current != nullptr ? current->latency() : 0; }
    const Cabinet* cabinet() const { return cab; }
    // Counts of the models and cabinets taken from the mailboxes so far.
    unsigned model_installs() const { return model_count; }
    unsigned cabinet_installs() const { return cabinet_count; }
    // Peak levels (dBFS) of the last blocks' input and output, held and falling.
    float input_level() const { return input_meter.value; }
    float output_level() const { return output_meter.value; }

    // Status as the glue reports it: the glue says when a load starts and when one failed.
    void model_loading() { loading = true; }
    void model_failed()
    {
        loading = false;
        failed = true;
    }
    void model_settled() { loading = false; }
    Status status() const;

    // Whether collect() has something to free, and the freeing itself: off the audio thread.
    bool has_garbage() const;
    void collect();

  private:
    struct Meter {
        float value = meter_floor_db;
        int hold_left = 0;
        void update(float peak, int frames, double rate);
    };
    void take_offers();
    void install(Engine* engine);
    void install(Cabinet* next);
    bool cabinet_fading() const { return cab_fading_out != nullptr; }
    bool fading() const { return fading_out != nullptr || fade_from_dry; }
    void finish_fade();
    void retire(Resource* resource);
    void follow_parameters();
    void run_piece(const float* const* inputs, float* const* outputs, std::size_t offset, int n);
    void after_model(int n);
    void cabinet_stage(int n);

    double host_rate = 48000.0;
    int channel_count = 1;
    int ramp_frames = 1;
    std::atomic<float> values[parameter_count];

    std::atomic<Engine*> model_mailbox{nullptr};
    std::atomic<Cabinet*> cabinet_mailbox{nullptr};
    static constexpr int graveyard_slots = 16;
    std::atomic<Resource*> graveyard[graveyard_slots] = {};

    // Audio-thread state.
    Engine* current = nullptr;
    Engine* fading_out = nullptr; // the engine the fade leaves
    bool fade_from_dry = false;   // the fade leaves the dry signal (the first model after none)
    Ramp<float> fade{1.0f};
    Ramp<float> input_gain{1.0f};
    Ramp<float> output_gain{1.0f};
    Ramp<float> bypass{0.0f}; // 1: the dry signal
    bool normalise = true;
    unsigned model_count = 0;
    unsigned cabinet_count = 0;

    NoiseGate gates[max_channels];
    GateSettings gate_settings;
    ToneStack tones[max_channels];
    Ramp<double> tone_db[ToneStack::band_count];
    int tone_ramp_frames = 1;
    Cabinet* cab = nullptr;
    Cabinet* cab_fading_out = nullptr;
    Ramp<float> cab_fade{1.0f};
    Ramp<float> cab_on{0.0f}; // 0: the cabinet stage passes its input
    ToneSettings tone_now;
    bool gating = false;
    int gate_tail = 0; // frames the gate is still applied once it passes everything (its lag)
    Meter input_meter;
    Meter output_meter;
    float in_peak = 0.0f;
    float out_peak = 0.0f;
    bool played = false; // until audio has played, parameters take their values at once
    bool loading = false;
    bool failed = false;

    // Dry samples kept to delay the dry signal by the resamplers' latency (a few milliseconds at most).
    static constexpr std::size_t history_frames = 4096;
    float dry[max_channels][piece_frames] = {};
    float aligned[max_channels][piece_frames] = {};
    float dry_history[max_channels][history_frames] = {};
    std::size_t history_at = 0;
    float gained[max_channels][piece_frames] = {};
    float wet[max_channels][piece_frames] = {};
    float old[max_channels][piece_frames] = {};
    float fades[piece_frames] = {};
    float gate_gains[max_channels][piece_frames] = {};
    float gate_history[max_channels][history_frames] = {};
    float cab_new[max_channels][piece_frames] = {};
    float cab_old[max_channels][piece_frames] = {};
};

} // namespace ryk::processor
