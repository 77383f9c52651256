// The processor behind every plug-in format: a model switched with crossfades, gains, bypass and
// latency, in plain C++. prepare() and the resources' construction run off the audio thread;
// process() runs on it and never allocates, locks or waits. Parameters are plain values that any
// thread may set; resources are handed over through lock-free mailboxes, and the ones the audio
// thread lets go wait in a graveyard until collect() frees them off the audio thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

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

    // Any thread; read at the start of the next process(). Non-finite values are ignored.
    void set(Parameter p, float value);
    float get(Parameter p) const { return values[static_cast<int>(p)].load(std::memory_order_relaxed); }

    // Any thread: the engine is played from the next process() on (after the running fade, if one
    // is running). An engine offered before the last one was taken replaces it.
    void offer_model(std::unique_ptr<Engine> engine);

    // Audio thread. Null channel pointers read silence and write nothing.
    void process(const float* const* inputs, float* const* outputs, int frames);

    // Audio thread, between process() calls: what is playing.
    const Engine* model() const { return current; }
    int latency() const { return current != nullptr ? current->latency() : 0; }

    // Status as the glue reports it: the glue says when a load starts and when one failed.
    void model_loading() { loading = true; }
    void model_failed()
    {
        loading = false;
        failed = true;
    }
    Status status() const;

    // Whether collect() has something to free, and the freeing itself: off the audio thread.
    bool has_garbage() const;
    void collect();

  private:
    void install(Engine* engine);
    bool fading() const { return fading_out != nullptr || fade_from_dry; }
    void finish_fade();
    void retire(Resource* resource);
    void follow_parameters();
    void run_piece(const float* const* inputs, float* const* outputs, std::size_t offset, int n);

    double host_rate = 48000.0;
    int channel_count = 1;
    int ramp_frames = 1;
    std::atomic<float> values[parameter_count];

    std::atomic<Engine*> model_mailbox{nullptr};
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
};

} // namespace ryk::processor
