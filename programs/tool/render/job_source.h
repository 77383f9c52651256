// A job's input as the model hears it: read a chunk at a time, refused when not finite, mixed to one
// channel or kept per channel, resampled to the model's rate and given the chain's input gain. The
// model-rate stream ends holding as many samples as the input's time spans.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tool/render/audio_file.h"
#include "tool/render/chain_run.h"
#include "tool/render/resample.h"

namespace ryk::tool {

class JobSource {
  public:
    // `chain` (when not null) must outlive the source. Resamples when `resample` is set.
    JobSource(std::unique_ptr<InputAudio> input, int channels, bool mix, double file_rate, double model_rate,
              bool resample, RenderChain* chain);

    // Reads a chunk, or takes what the resampler still holds: at most a segment a time.
    void read();
    bool done() const { return input_done; }
    // Model-rate input not yet taken, per channel.
    const std::vector<float>& waiting(int channel) const { return pending[static_cast<std::size_t>(channel)]; }
    // The first `frames` of every channel's waiting input are taken.
    void taken(std::size_t frames);
    // File-rate frames read so far.
    long long frames_read() const { return input_frames; }

  private:
    void end_of_input();
    long long model_frames() const;

    std::unique_ptr<InputAudio> input;
    int in_channels = 0;
    int channels = 0;
    bool mix = false;
    double file_rate = 0;
    double model_rate = 0;
    bool resample_in = false;
    RenderChain* chain = nullptr;

    std::vector<std::unique_ptr<Resampler>> up;
    std::vector<std::vector<float>> pending; // model-rate input not yet in a segment
    bool input_done = false;
    bool input_ended = false;     // read to its end; the resampler may still hold some of it
    bool resampler_holds = false; // the input resampler may give more before more is read
    std::size_t next_start = 0;   // model-rate frames taken
    long long input_frames = 0;
    std::vector<float> read_buffer, channel_buffer;
};

} // namespace ryk::tool
