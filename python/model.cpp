/*
 * Keeps one stream running through a loaded model. Each new stream gets a freshly built instance:
 * reset() and set_size() change the settings, build with fresh_instance() and hand the result to
 * start(), which drops the old lanes. process() picks the lanes with use_lanes() and run() feeds
 * them block by block; process_resampled() does the same between one set of resamplers in front
 * and one behind. These steps share the settings and `active`, which must change together, and
 * `lanes` must not be empty when trained_rate() or instance() is called.
 */
#include "model.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <ryk/load.h>

#include "errors.h"

namespace ryk::python {
namespace {

constexpr double default_sample_rate = 48000.0;
// Sixteen times the load-time block: far beyond any host's, small enough that buffers stay sane.
constexpr int largest_max_block = 65536;

// Everything the resampler can give now: the whole signal is in memory here anyway.
void drain(tool::Resampler& resampler, std::vector<float>& out)
{
    while (resampler.pull(out, std::size_t{1} << 20)) {
    }
}

std::unique_ptr<DSP> build(const Document& document, const LogSink& log)
{
    return model_errors([&] { return load_model(document, log); });
}

SlimmableModel& slimmable(DSP& model)
{
    auto* slim = dynamic_cast<SlimmableModel*>(&model);
    if (slim == nullptr)
        throw KindError(no_cheaper_forms);
    return *slim;
}

// The messages of a rebuild repeat those the first load gave.
void drop(const std::string&) {}

double own_rate(const DSP& model)
{
    return model.expected_sample_rate() > 0.0 ? model.expected_sample_rate() : default_sample_rate;
}

// `ryk render`'s rule: a file rate within half a hertz of the model's is the model's.
bool rates_differ(double a, double b)
{
    return std::fabs(a - b) > 0.5;
}

// As render-slim prepares a model, of any channel count: reset first, then the size. Only a form that
// this file cannot build fails the reset or the size, as a ModelError.
void start_stream(DSP& model, double sample_rate, int max_block, std::optional<double> size)
{
    if (size)
        slimmable(model); // a TypeError, not the library's refusal
    StreamSettings settings;
    settings.sample_rate = sample_rate;
    settings.max_block = max_block;
    settings.size = size;
    settings.mono_only = false;
    model_errors([&] { prepare_stream(model, settings); });
}

} // namespace

std::string number_text(double value)
{
    // The stream's default of six significant digits applies, so 0.123456789 shows as 0.123457.
    std::ostringstream text;
    text << value;
    return text.str();
}

void check_sample_rate(double sample_rate)
{
    if (!(std::isfinite(sample_rate) && sample_rate > 0.0))
        throw std::invalid_argument("sample_rate (" + number_text(sample_rate) + ") must be a positive number of Hz");
}

void check_size(double size)
{
    if (!(size >= 0.0 && size <= 1.0))
        throw std::invalid_argument("size (" + number_text(size) + ") must be from 0 to 1");
}

Model::Model(Document model_document, const LogSink& log) : document(std::move(model_document))
{
    // Not fresh_instance(): that one drops the loader's messages and needs sample_rate, which is
    // known only once this instance exists. max_block, warm and size still have their defaults
    // from the class.
    std::unique_ptr<DSP> first = build(document, log);
    inputs = first->num_input_channels();
    outputs = first->num_output_channels();
    sample_rate = own_rate(*first);
    start_stream(*first, sample_rate, max_block, size);
    start(std::move(first));
}

std::optional<double> Model::trained_rate() const
{
    const double rate = instance().expected_sample_rate();
    return rate > 0.0 ? std::optional<double>(rate) : std::nullopt;
}

bool Model::needs_resampling(double rate) const
{
    const std::optional<double> trained = trained_rate();
    return trained && rates_differ(rate, *trained);
}

std::unique_ptr<DSP> Model::fresh_instance() const
{
    // Lives until the return, so that it covers both the build and start_stream() below.
    std::optional<WithoutWarmUp> cold;
    if (!warm)
        cold.emplace(); // neither the loader's warm-up nor the reset's
    std::unique_ptr<DSP> fresh = build(document, drop);
    start_stream(*fresh, sample_rate, max_block, size);
    return fresh;
}

Model::Lane Model::lane(std::unique_ptr<DSP> dsp) const
{
    Lane made{std::move(dsp), nullptr};
    // The FloatStream is built on the instance behind the pointer, whose address stays the same
    // when the Lane moves into the vector.
    made.floats = std::make_unique<FloatStream>(*made.dsp, max_block);
    return made;
}

// A new stream on `first`; the instances of further dual-mono channels are built when asked for.
void Model::start(std::unique_ptr<DSP> first)
{
    lanes.clear();
    lanes.push_back(lane(std::move(first)));
    // Back to the state in which use_lanes() accepts a new channel count. An open resampled stream
    // is dropped below, together with its tail.
    active = 0;
    resampling.reset();
}

void Model::reset(std::optional<double> rate, int block, bool warm_up)
{
    if (rate)
        check_sample_rate(*rate);
    if (block < 1 || block > largest_max_block)
        throw std::invalid_argument("max_block (" + std::to_string(block) + ") must be from 1 to " +
                                    std::to_string(largest_max_block));
    const std::optional<double> trained = trained_rate();
    if (rate && trained && rates_differ(*rate, *trained))
        throw std::invalid_argument("this model was trained at " + number_text(*trained) +
                                    " Hz and runs at no other rate: pass the signal's rate to process(x, "
                                    "sample_rate=" +
                                    number_text(*rate) + ") to resample around the model");
    // The refusals all come before this point. The members are changed first because
    // fresh_instance() reads them, and are put back when the build fails, so that lanes built
    // later match the stream still running.
    const double old_rate = sample_rate;
    const int old_block = max_block;
    const bool old_warm = warm;
    // Asking for 44100.3 on a model trained at 44100 gets past the check above and runs at 44100.
    sample_rate = trained ? *trained : rate.value_or(default_sample_rate); // near the trained rate: that one
    max_block = block;
    warm = warm_up;
    try {
        start(fresh_instance());
    } catch (...) {
        sample_rate = old_rate;
        max_block = old_block;
        warm = old_warm;
        throw;
    }
    // Set only on success, and kept apart from sample_rate so that a stream without a requested
    // rate still reports none.
    rate_asked = rate;
}

void Model::set_size(double new_size)
{
    check_size(new_size);
    slimmable(*lanes.front().dsp); // refused before anything is rebuilt
    const std::optional<double> old_size = size;
    // Set before the build because fresh_instance() passes this member on to start_stream().
    size = new_size;
    try {
        start(fresh_instance());
    } catch (...) {
        size = old_size;
        throw;
    }
}

// Lanes are added only while `active` is 0, before any frame has run, so each new instance starts
// level with the first. `active` is set last: when a build fails, the stream is still open to any
// count.
void Model::use_lanes(std::size_t rows, bool dual_mono)
{
    const std::size_t wanted = dual_mono ? rows : 1;
    if (active != 0 && wanted != active)
        throw std::invalid_argument("this stream runs " + std::to_string(active) + " channel" +
                                    (active == 1 ? "" : "s") + " through the model, this call " +
                                    std::to_string(wanted) + ": call reset() to start a new stream");
    while (lanes.size() < wanted)
        lanes.push_back(lane(fresh_instance()));
    active = wanted;
}

void Model::run(const float* input, std::size_t frames, float* output, const Interrupt& interrupted)
{
    const bool dual = active > 1;
    const auto block = static_cast<std::size_t>(max_block);
    // With 150 frames and blocks of 64 the passes take 64, 64 and 22 frames; in the second,
    // channel 1 starts at 150 + 64 = 214.
    for (std::size_t done = 0; done < frames; done += block) {
        const std::size_t n = std::min(block, frames - done);
        for (std::size_t l = 0; l < active; ++l) {
            input_rows.clear();
            output_rows.clear();
            if (dual) {
                input_rows.push_back(input + l * frames + done);
                output_rows.push_back(output + l * frames + done);
            } else {
                for (int c = 0; c < inputs; ++c)
                    input_rows.push_back(input + static_cast<std::size_t>(c) * frames + done);
                for (int c = 0; c < outputs; ++c)
                    output_rows.push_back(output + static_cast<std::size_t>(c) * frames + done);
            }
            lanes[l].floats->process(input_rows.data(), output_rows.data(), n);
        }
        // Asked only once all active lanes have run the block, so an interrupted dual-mono stream
        // has its channels at the same frame.
        if (interrupted && interrupted())
            throw Interrupted{};
    }
}

void Model::process(const float* input, std::size_t rows, std::size_t frames, bool dual_mono, float* output,
                    const Interrupt& interrupted)
{
    if (resampling)
        throw std::invalid_argument("a stream resampled from " + number_text(resampling->rate) +
                                    " Hz is open: end it with flush() or a call with final=True first");
    // Returns before use_lanes(), so an empty call does not fix the channel count.
    if (frames == 0)
        return;
    use_lanes(rows, dual_mono);
    run(input, frames, output, interrupted);
}

Rows Model::finish_rows(std::vector<std::vector<float>>& ready) const
{
    Rows result;
    result.rows = ready.size();
    // The first row sets the length, and the others are cut or filled with silence to match.
    result.frames = ready.empty() ? 0 : ready.front().size();
    result.data.reserve(result.rows * result.frames);
    for (std::vector<float>& row : ready) {
        row.resize(result.frames, 0.0f);
        result.data.insert(result.data.end(), row.begin(), row.end());
    }
    return result;
}

Rows Model::process_resampled(const float* input, std::size_t rows, std::size_t frames, bool dual_mono, double rate,
                              bool final, const Interrupt& interrupted)
{
    check_sample_rate(rate);
    if (resampling && rates_differ(resampling->rate, rate))
        throw std::invalid_argument("a stream resampled from " + number_text(resampling->rate) +
                                    " Hz is open: end it with flush() or a call with final=True first");
    use_lanes(rows, dual_mono);
    // Callers come here only when needs_resampling() holds or a resampled stream is open, so a
    // trained rate exists.
    const double trained = *trained_rate();
    const std::size_t out_rows = dual_mono ? rows : static_cast<std::size_t>(outputs);
    if (!resampling) {
        // Filled as a local first: if a resampler cannot be made, no half-built stream stays open.
        Resampling opened{rate, {}, {}};
        for (std::size_t r = 0; r < rows; ++r)
            opened.up.push_back(std::make_unique<tool::Resampler>(rate, trained));
        for (std::size_t r = 0; r < out_rows; ++r)
            opened.down.push_back(std::make_unique<tool::Resampler>(trained, rate));
        resampling.emplace(std::move(opened));
    }
    Resampling& stream = *resampling;

    // As `ryk render`: the model-rate stream holds as many samples as the input's time spans,
    // and the output as many as the input, whatever the resamplers' flushes gave.
    std::vector<std::vector<float>> pending(rows);
    stream.given += static_cast<long long>(frames);
    // Taken from the running total, so that rounding does not add up: 1000 frames at 44100 Hz give
    // 1088 at 48000, while ten calls of 100 rounded one by one would give 1090.
    const auto expected = static_cast<long long>(std::llround(static_cast<double>(stream.given) * trained / rate));
    for (std::size_t r = 0; r < rows; ++r) {
        stream.up[r]->feed(input + r * frames, frames);
        if (final)
            stream.up[r]->end(expected);
        drain(*stream.up[r], pending[r]);
        // The last call makes up the difference: with 1088 expected and 1000 already run, the row
        // becomes 88 frames long, cut or padded with zeros.
        if (final)
            pending[r].resize(static_cast<std::size_t>(std::max(0LL, expected - stream.ran)), 0.0f);
    }
    Rows model_input = finish_rows(pending);
    std::vector<float> model_output(out_rows * model_input.frames);
    run(model_input.data.data(), model_input.frames, model_output.data(), interrupted);
    stream.ran += static_cast<long long>(model_input.frames);

    std::vector<std::vector<float>> ready(out_rows);
    for (std::size_t r = 0; r < out_rows; ++r) {
        stream.down[r]->feed(model_output.data() + r * model_input.frames, model_input.frames);
        if (final)
            stream.down[r]->end(stream.given);
        drain(*stream.down[r], ready[r]);
        if (final)
            ready[r].resize(static_cast<std::size_t>(std::max(0LL, stream.given - stream.emitted)), 0.0f);
    }
    Rows result = finish_rows(ready);
    stream.emitted += static_cast<long long>(result.frames);
    // Only the resamplers end here. The lanes and `active` stay, so the model's state carries on
    // into the next call.
    if (final)
        resampling.reset();
    return result;
}

Rows Model::flush(const Interrupt& interrupted)
{
    if (!resampling)
        return {};
    const std::size_t rows = resampling->up.size();
    // With zero frames there is no input to point at, so null is passed. The row count comes from
    // the open stream, since use_lanes() refuses another.
    return process_resampled(nullptr, rows, 0, active > 1, resampling->rate, true, interrupted);
}

} // namespace ryk::python
