// A model as Python holds it: the document it is built from, the instances that run (one, or one a
// channel when a mono model runs several channels as dual mono), the settings (largest block, size,
// warm-up) a new stream is built with, and the resamplers of a stream given at another rate. Not
// thread-safe by itself: the bindings take `mutex`, with the GIL released, around every member call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ryk/document.h>
#include <ryk/dsp.h>
#include <ryk/float_stream.h>
#include <ryk/log.h>

#include "tool/render/resample.h"

namespace ryk::python {

// A number as a message shows it: 44100, 0.5.
std::string number_text(double value);
// Refuses a rate that is not a positive finite number of Hz, with std::invalid_argument.
void check_sample_rate(double sample_rate);
// Refuses a size outside 0..1 (NaN included), with std::invalid_argument.
void check_size(double size);

// Asked between blocks; true stops process() with Interrupted (the caller knows why).
using Interrupt = std::function<bool()>;
struct Interrupted {};

// The most channels one stream runs as dual mono: each is a whole instance of the model.
inline constexpr int max_dual_mono_channels = 64;

// rows x frames floats, channel-major.
struct Rows {
    std::vector<float> data;
    std::size_t rows = 0;
    std::size_t frames = 0;
};

class Model {
  public:
    // Builds and resets the model at its own rate (48000 Hz when the document gives none) for
    // blocks of 64 frames, warmed up. Load failures raise ModelError with the library's message.
    Model(Document document, const LogSink& log);

    // A new stream: the model is built again from its document, reset (warmed up or not), and set
    // to the size last chosen. sample_rate empty (or within half a hertz of the trained rate): the
    // model's own rate; another is refused (std::invalid_argument) for a model whose document gives one.
    void reset(std::optional<double> sample_rate, int max_block, bool warm_up);
    // A new stream at `size` (0..1), as render-slim sets it after the reset. KindError for a
    // model without sizes.
    void set_size(double size);

    // `input`: `rows` channel-major rows of `frames` floats. Without dual mono, rows is
    // input_channels() and `output` receives output_channels() rows; with it (a model of one input
    // and one output), each row runs through its own instance into the same row of `output`. A
    // stream keeps the row count of its first call. Any frame count: fed in blocks of max_block.
    void process(const float* input, std::size_t rows, std::size_t frames, bool dual_mono, float* output,
                 const Interrupt& interrupted);
    // As process(), for input at `rate`, resampled to the model's rate and back as `ryk render`
    // does: returns the output ready so far; `final` ends the resampled stream, giving exactly as
    // many frames, over all its calls, as it was given. Refused while a stream at another rate is open.
    Rows process_resampled(const float* input, std::size_t rows, std::size_t frames, bool dual_mono, double rate,
                           bool final, const Interrupt& interrupted);
    // Ends an open resampled stream with no more input; 0 rows when none is open.
    Rows flush(const Interrupt& interrupted);

    // Whether a signal at `rate` runs through the resamplers: the document gives a rate, more
    // than half a hertz away.
    bool needs_resampling(double rate) const;
    // The rate the model was trained at; empty when its document gives none.
    std::optional<double> trained_rate() const;
    bool warmed_up() const { return warm; }
    int max_block_size() const { return max_block; }
    std::optional<double> chosen_size() const { return size; }
    std::optional<double> chosen_rate() const { return rate_asked; }
    const Document& model_document() const { return document; }

    // Fixed by the document, so readable without the mutex.
    int input_channels() const { return inputs; }
    int output_channels() const { return outputs; }
    const DSP& instance() const { return *lanes.front().dsp; }

    // How the call that opened the resampled stream laid out its samples: flush() gives the tail alike.
    struct TailShape {
        bool one_dimensional = true;
        bool frames_first = false;
    } tail_shape;

    std::mutex mutex;

  private:
    struct Lane {
        std::unique_ptr<DSP> dsp;
        std::unique_ptr<FloatStream> floats; // over `dsp`, in blocks of max_block
    };
    struct Resampling {
        double rate;
        std::vector<std::unique_ptr<tool::Resampler>> up, down; // per input row, per output row
        long long given = 0;                                    // input frames, at `rate`
        long long ran = 0;                                      // frames through the model
        long long emitted = 0;                                  // output frames, at `rate`
    };

    Lane lane(std::unique_ptr<DSP> dsp) const;
    std::unique_ptr<DSP> fresh_instance() const;
    void start(std::unique_ptr<DSP> first);
    void use_lanes(std::size_t rows, bool dual_mono);
    void run(const float* input, std::size_t frames, float* output, const Interrupt& interrupted);
    Rows finish_rows(std::vector<std::vector<float>>& ready) const;

    Document document;
    std::vector<Lane> lanes;
    std::size_t active = 0; // lanes of the current stream; 0 before its first frames
    int inputs;
    int outputs;
    double sample_rate;
    std::optional<double> rate_asked;
    int max_block = 64;
    bool warm = true;
    std::optional<double> size;
    std::optional<Resampling> resampling;
    std::vector<const float*> input_rows;
    std::vector<float*> output_rows;
};

} // namespace ryk::python
