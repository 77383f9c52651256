/*
 * Builds a model from its JSON document and runs it as a stream, replacing the whole instance
 * whenever a setting changes. Construction, reset and set_size share one path: build, then
 * start_stream, then start_floats. The last two check their arguments and prepare a fresh instance
 * before swapping it in, so a refused setting leaves the running stream and its settings as they
 * were. Processing lays row pointers over the caller's channel-major buffers and hands them to the
 * float stream.
 */
#include "model.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <ryk/load.h>

#include "errors.h"

namespace ryk::python {
namespace {

constexpr double default_sample_rate = 48000.0;
// Sixteen times the load-time block: far beyond any host's, small enough that buffers stay sane.
constexpr int largest_max_block = 65536;

std::unique_ptr<DSP> build(const nlohmann::json& document, const LogSink& log)
{
    return model_errors([&] { return load_model_from_json(document, log); });
}

SlimmableModel& slimmable(DSP& model)
{
    auto* slim = dynamic_cast<SlimmableModel*>(&model);
    if (slim == nullptr)
        throw KindError("this model has no cheaper forms (it is not slimmable)");
    return *slim;
}

// The messages of a rebuild repeat those the first load gave.
void drop(const std::string&) {}

double own_rate(const DSP& model)
{
    // A rate of zero, below zero or NaN counts as not given, since the comparison is then false.
    return model.expected_sample_rate > 0.0 ? model.expected_sample_rate : default_sample_rate;
}

// As render-slim prepares a model: reset first, then the size.
void start_stream(DSP& model, double sample_rate, int max_block, std::optional<double> size)
{
    model.reset(sample_rate, max_block);
    if (!size)
        return;
    SlimmableModel& slim = slimmable(model);
    model_errors([&] { slim.set_slimmable_size(*size); }); // a form that this file cannot build
}

std::string number_text(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace

void check_sample_rate(double sample_rate)
{
    if (!(std::isfinite(sample_rate) && sample_rate > 0.0))
        throw std::invalid_argument("sample_rate (" + number_text(sample_rate) + ") must be a positive number of Hz");
}

void check_size(double size)
{
    // Negated as a whole because NaN makes both comparisons false: testing for size < 0 or size >
    // 1 would let it through.
    if (!(size >= 0.0 && size <= 1.0))
        throw std::invalid_argument("size (" + number_text(size) + ") must be from 0 to 1");
}

// Members are built in the order the class declares them, so `document` is filled before build
// reads it, and `dsp` exists before the channel counts are taken from it.
Model::Model(nlohmann::json model_document, const LogSink& log)
    : document(std::move(model_document)), dsp(build(document, log)), inputs(dsp->num_input_channels),
      outputs(dsp->num_output_channels)
{
    sample_rate = own_rate(*dsp);
    start_stream(*dsp, sample_rate, max_block, size);
    start_floats();
}

void Model::reset(std::optional<double> rate, int block)
{
    if (rate)
        check_sample_rate(*rate);
    if (block < 1 || block > largest_max_block)
        throw std::invalid_argument("max_block (" + std::to_string(block) + ") must be from 1 to " +
                                    std::to_string(largest_max_block));
    std::unique_ptr<DSP> fresh = build(document, drop);
    // An empty rate goes back to the model's own rate, not to the one last chosen.
    const double chosen = rate ? *rate : own_rate(*fresh);
    start_stream(*fresh, chosen, block, size);
    dsp = std::move(fresh);
    sample_rate = chosen;
    max_block = block;
    start_floats();
}

void Model::set_size(double new_size)
{
    check_size(new_size);
    slimmable(*dsp); // refused before anything is rebuilt
    std::unique_ptr<DSP> fresh = build(document, drop);
    start_stream(*fresh, sample_rate, max_block, new_size);
    dsp = std::move(fresh);
    size = new_size;
    start_floats();
}

void Model::start_floats()
{
    // Has to follow every change of `dsp` or `max_block`, since the float stream is tied to both.
    floats = std::make_unique<FloatStream>(*dsp, max_block);
    input_rows.assign(static_cast<std::size_t>(inputs), nullptr);
    output_rows.assign(static_cast<std::size_t>(outputs), nullptr);
}

void Model::process(const float* input, std::size_t frames, float* output)
{
    // With 100 frames, channel 1 starts at input + 100.
    for (std::size_t c = 0; c < input_rows.size(); ++c)
        input_rows[c] = input + c * frames;
    for (std::size_t c = 0; c < output_rows.size(); ++c)
        output_rows[c] = output + c * frames;
    floats->process(input_rows.data(), output_rows.data(), frames);
}

} // namespace ryk::python
