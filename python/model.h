// A model as Python holds it: the document it is built from, the instance that runs, and the
// stream settings (rate, largest block, size) that a new stream is built with. Not thread-safe by
// itself: the bindings take `mutex`, with the GIL released, around every member call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include <ryk/dsp.h>
#include <ryk/float_stream.h>
#include <ryk/log.h>

namespace ryk::python {

// Refuses a rate that is not a positive finite number of Hz, with std::invalid_argument.
void check_sample_rate(double sample_rate);
// Refuses a size outside 0..1 (NaN included), with std::invalid_argument.
void check_size(double size);

class Model {
  public:
    // Builds and resets the model at its own rate (48000 Hz when the document gives none) for
    // blocks of 64 frames. Load failures raise ModelError with the library's message.
    Model(nlohmann::json document, const LogSink& log);

    // A new stream: the model is built again from its document, reset, and set to the size last
    // chosen. sample_rate empty: the model's own rate.
    void reset(std::optional<double> sample_rate, int max_block);
    // A new stream at `size` (0..1), as render-slim sets it after the reset. KindError for a
    // model without sizes.
    void set_size(double size);
    // `input`: channels x frames floats, channel-major, input_channels() rows; `output` receives
    // output_channels() rows of `frames`. Any frame count: fed in blocks of at most max_block.
    void process(const float* input, std::size_t frames, float* output);

    // Fixed by the document, so readable without the mutex.
    int input_channels() const { return inputs; }
    int output_channels() const { return outputs; }
    const DSP& instance() const { return *dsp; }

    std::mutex mutex;

  private:
    void start_floats();

    nlohmann::json document;
    std::unique_ptr<DSP> dsp;
    int inputs;
    int outputs;
    double sample_rate;
    int max_block = 64;
    std::optional<double> size;
    std::unique_ptr<FloatStream> floats; // over `dsp`, in blocks of max_block
    std::vector<const float*> input_rows;
    std::vector<float*> output_rows;
};

} // namespace ryk::python
