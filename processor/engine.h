// A model made ready for the audio thread: one model per channel, each with the resamplers and
// buffers it needs, all built, sized and warmed up on the worker. process() only reads and writes
// storage sized beforehand: no allocation, no lock, no I/O. The engine is destroyed off the audio thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <ryk/dsp.h>
#include <ryk/log.h>

#include "chain.h"
#include "ramp.h"
#include "resource.h"

namespace ryk::processor {

class Engine : public Resource {
  public:
    // Loads `path` once per channel and prepares each model as render-slim does (load, reset at the
    // model's rate for blocks of piece_frames, then the size when the model has sizes). The model
    // runs at its own rate when the file gives one, else at `host_rate`; a resampler pair bridges
    // the two. Throws what the loader throws, and a runtime error for a model of several channels.
    Engine(const std::string& path, double host_rate, int channels, double size, const LogSink& log);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs `frames` (at most piece_frames) host-rate frames of every channel. `normalise` asks for
    // the loudness gain, reached over the ramp time. A channel whose output turns non-finite makes
    // the whole engine silent from then on (see broken()).
    void process(const float* const* inputs, float* const* outputs, int frames, bool normalise);

    const std::string& path() const { return model_path; }
    // The file's name without its folder and extension, as hosts show it.
    const std::string& name() const { return model_name; }
    // Host samples by which the output lags the input: the resamplers' delay, 0 at equal rates.
    int latency() const { return latency_frames; }
    bool has_sizes() const { return slimmable; }
    // The index of the active form among the model's sizes (-1 for a model without sizes): two sizes
    // of the same form run the same model.
    int form() const { return form_index; }
    bool has_input_level() const { return input_level_known; }
    double input_level() const { return input_level_dbu; }
    // True once some output sample was not finite; the engine then only outputs silence.
    bool broken() const { return is_broken; }
    double size() const { return chosen_size; }

  private:
    struct Voice;
    std::vector<std::unique_ptr<Voice>> voices;
    std::string model_path;
    std::string model_name;
    double chosen_size = 1.0;
    int latency_frames = 0;
    bool slimmable = false;
    int form_index = -1;
    bool input_level_known = false;
    double input_level_dbu = 0.0;
    double loudness_gain_value = 1.0; // the gain that brings the model to render's level
    bool is_broken = false;
};

} // namespace ryk::processor
