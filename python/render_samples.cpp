/*
 * Runs a buffer of samples through a model loaded from disk and returns a new vector of the same
 * length. Input values, sample rate and length are checked before FloatStream runs, and the result
 * is checked last. Load failures go through model_errors, later refusals are thrown as
 * RenderError.
 */
#include "render_samples.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <sstream>

#include <ryk/dsp.h>
#include <ryk/float_stream.h>
#include <ryk/load.h>

#include "errors.h"

namespace ryk::python {
namespace {

// What the WAV header's 32-bit size fields can hold, as render's writer counts it.
constexpr std::size_t max_output_samples = (0xFFFFFFFFull - 36) / 4;

void check_finite(const std::vector<float>& samples, const char* which)
{
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (!std::isfinite(samples[i]))
            throw RenderError(std::string("Error: ") + which + " sample " + std::to_string(i) +
                              " (from 0) is not finite");
}

} // namespace

std::vector<float> render_samples(const std::string& model_path, const std::vector<float>& input, double file_rate,
                                  std::optional<double> size, const LogSink& log)
{
    const std::unique_ptr<DSP> model = model_errors([&] { return load_model(model_path, log); });
    check_finite(input, "input");

    const double model_rate = model->expected_sample_rate();
    // A model rate of zero or below skips the comparison. The tolerance is inclusive: against
    // 48000, a file at 48000.5 passes and one at 48001 is refused.
    if (model_rate > 0 && std::fabs(file_rate - model_rate) > 0.5) {
        std::ostringstream message; // formatted as render's standard error formats it
        message << "Error: Input WAV sample rate (" << file_rate << " Hz) does not match model expected rate ("
                << model_rate << " Hz)";
        throw RenderError(message.str());
    }

    StreamSettings settings;
    settings.sample_rate = file_rate;
    settings.size = size;
    PreparedStream prepared;
    try {
        prepared = prepare_stream(*model, settings);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so without this earlier handler running out of
        // memory would become a RenderError.
        throw;
    } catch (const std::exception& e) {
        throw RenderError(e.what()); // render and render-slim report the library's message as it is
    }
    // The limit works out at 1073741814 samples and is tested before the output vector is
    // allocated.
    if (input.size() > max_output_samples)
        throw RenderError("Error: " + std::to_string(input.size()) +
                          " samples are more than a WAV file can hold (at most " + std::to_string(max_output_samples) +
                          ")");

    std::vector<float> result(input.size());
    FloatStream(*model, settings.max_block).process_first(input.data(), result.data(), input.size());

    if (prepared.has_loudness) {
        for (float& s : result)
            s = static_cast<float>(static_cast<double>(s) * prepared.gain);
    }
    // Comes after the gain, which can itself push a finite sample beyond float range.
    check_finite(result, "output");
    return result;
}

} // namespace ryk::python
