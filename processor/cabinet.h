// A cabinet impulse response made ready for the audio thread: one zero-latency convolver per
// channel, built off the audio thread from a file. process() allocates nothing.
#pragma once

#include <string>
#include <vector>

#include <ryk/effects.h>

#include "impulse_response.h"
#include "resource.h"

namespace ryk::processor {

class Cabinet : public Resource {
  public:
    // Reads, resamples to `host_rate` and (with `normalise`) normalises the file; throws what the
    // loader throws. Blocks given to process() hold at most `max_block` frames.
    Cabinet(const std::string& path, double host_rate, int channels, bool normalise, int max_block);
    // From a response already loaded.
    Cabinet(const ImpulseResponse& response, const std::string& path, int max_block);

    void reset();
    void process(int channel, const float* in, float* out, int frames)
    {
        convolvers[static_cast<std::size_t>(channel)].process(in, out, frames);
    }
    const std::string& path() const { return file_path; }
    const std::string& name() const { return display_name; }
    bool normalised() const { return is_normalised; }

  private:
    std::vector<Convolver> convolvers;
    std::string file_path;
    std::string display_name;
    bool is_normalised = true;
};

} // namespace ryk::processor
