// The library's entry points for JavaScript (ryk-api.js wraps them): a model loaded from the text or
// bytes of a model file, reset, run over float blocks in a buffer it owns (alone, or inside the amp
// chain: gains, gate, tone stack, cabinet), described as JSON. Each failure is caught here, at the
// boundary, and its message kept for ryk_error(); nothing throws into JavaScript. Once a session is
// sized, ryk_process and ryk_process_chain allocate nothing.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <emscripten/emscripten.h>
#include <nlohmann/json.hpp>

#include <ryk/ryk.h>

#include "chain.h"
#include "parameters.h"

namespace {

std::string last_error;
std::string last_text; // the string a returned const char* points into

using ryk::processor::Parameter;
using ryk::processor::parameter_count;

std::array<float, parameter_count> chain_defaults()
{
    std::array<float, parameter_count> values{};
    for (int i = 0; i < parameter_count; ++i)
        values[static_cast<std::size_t>(i)] = ryk::processor::parameters[i].fallback;
    return values;
}

struct Session {
    std::unique_ptr<ryk::DSP> model;
    std::unique_ptr<ryk::FloatStream> stream;
    std::vector<float> buffer; // input in, output out, `capacity` frames
    bool normalize = true;
    // The amp chain: its settings and cabinet, kept across resets, and the chain built for the
    // rate of the last one (with the gate's keys, a block of them).
    std::array<float, parameter_count> values = chain_defaults();
    std::unique_ptr<ryk::ImpulseResponse> response;
    std::unique_ptr<ryk::processor::Chain> chain;
    std::vector<float> keys;
};

double model_level(const Session& session)
{
    return session.model->metadata().input_level.value_or(NAN);
}

template <typename Fn> int guarded(Fn&& fn)
{
    try {
        fn();
        last_error.clear();
        return 0;
    } catch (const std::exception& e) {
        last_error = e.what();
    } catch (...) {
        last_error = "unexpected failure";
    }
    return 1;
}

const char* keep(std::string text)
{
    last_text = std::move(text);
    return last_text.c_str();
}

} // namespace

extern "C" {

// The message of the last call that failed ("" after one that succeeded).
EMSCRIPTEN_KEEPALIVE const char* ryk_error()
{
    return last_error.c_str();
}

EMSCRIPTEN_KEEPALIVE const char* ryk_isa_level()
{
    return ryk::isa_level_name(ryk::isa_level());
}

EMSCRIPTEN_KEEPALIVE const char* ryk_version()
{
    return RYK_VERSION_STRING;
}

// The `length` bytes at `text` are a model file; null when it cannot be loaded (see ryk_error).
EMSCRIPTEN_KEEPALIVE Session* ryk_load(const char* text, std::size_t length)
{
    auto session = std::make_unique<Session>();
    // As every other door reads a model's text: refused past the size limit before it is parsed.
    if (guarded([&] { session->model = ryk::load_model(ryk::parse_model_text(std::string(text, length))); }) != 0)
        return nullptr;
    return session.release();
}

EMSCRIPTEN_KEEPALIVE void ryk_free(Session* session)
{
    delete session;
}

// Sizes the model and the session's buffer for blocks of up to `max_block` frames at `rate` Hz.
EMSCRIPTEN_KEEPALIVE int ryk_reset(Session* session, double rate, int max_block)
{
    return guarded([&] {
        if (max_block < 1)
            throw std::invalid_argument("The largest block must be at least one frame");
        if (session->model->num_input_channels() != 1)
            throw std::invalid_argument("Only models of one input channel play here (this one has " +
                                        std::to_string(session->model->num_input_channels()) + ")");
        session->stream.reset();
        session->model->reset(rate, max_block);
        session->buffer.assign(static_cast<std::size_t>(max_block), 0.0f);
        session->stream = std::make_unique<ryk::FloatStream>(*session->model, max_block);
    });
}

// The buffer ryk_process reads and overwrites; valid until the next ryk_reset.
EMSCRIPTEN_KEEPALIVE float* ryk_buffer(Session* session)
{
    return session->buffer.data();
}

// Whether the output is brought to the programs' loudness (on by default), as render does.
EMSCRIPTEN_KEEPALIVE void ryk_set_normalize(Session* session, int normalize)
{
    session->normalize = normalize != 0;
}

// The first `frames` (up to the largest block) samples of the buffer through the model, in place;
// output 0 kept, normalised as render normalises when the model knows its loudness.
EMSCRIPTEN_KEEPALIVE void ryk_process(Session* session, int frames)
{
    float* samples = session->buffer.data();
    session->stream->process_first(samples, samples, static_cast<std::size_t>(frames));
    const std::optional<double> loudness = session->model->metadata().loudness;
    if (session->normalize && loudness) {
        const double gain = ryk::loudness_gain(*loudness);
        for (int i = 0; i < frames; ++i)
            samples[i] = static_cast<float>(static_cast<double>(samples[i]) * gain);
    }
}

// The model's description (describe()), with the library's level and the gain of normalisation.
EMSCRIPTEN_KEEPALIVE const char* ryk_info(Session* session)
{
    nlohmann::json document = nlohmann::json::parse(ryk::describe(*session->model).text());
    document["isa_level"] = ryk::isa_level_name(ryk::isa_level());
    const std::optional<double> loudness = session->model->metadata().loudness;
    document["normalization_gain"] = loudness ? ryk::loudness_gain(*loudness) : 1.0;
    return keep(document.dump());
}

// Chooses the form of a slimmable model (0 cheapest, 1 full); 1 for a model without sizes.
EMSCRIPTEN_KEEPALIVE int ryk_set_size(Session* session, double size)
{
    return guarded([&] {
        auto* slimmable = dynamic_cast<ryk::SlimmableModel*>(session->model.get());
        if (slimmable == nullptr)
            throw std::invalid_argument(ryk::no_cheaper_forms);
        slimmable->set_slimmable_size(size);
    });
}

// The amp chain's parameter table as JSON: symbol, name, comment, unit, minimum, maximum, default and
// `ryk render`'s option, in the order of their indices.
EMSCRIPTEN_KEEPALIVE const char* ryk_parameters()
{
    static const char* const units[] = {"", "dB", "dBu", "ms"};
    nlohmann::json table = nlohmann::json::array();
    for (const ryk::processor::ParameterInfo& p : ryk::processor::parameters)
        table.push_back({{"symbol", p.symbol},
                         {"name", p.name},
                         {"comment", p.comment != nullptr ? p.comment : ""},
                         {"unit", units[static_cast<int>(p.unit)]},
                         {"toggle", p.kind == ryk::processor::Kind::toggle},
                         {"minimum", p.minimum},
                         {"maximum", p.maximum},
                         {"default", p.fallback},
                         {"option", p.option != nullptr ? p.option : ""}});
    return keep(table.dump());
}

// Builds the chain for `rate` (after ryk_reset) with the session's settings, and its cabinet when
// that was given at this rate (one at another rate is dropped).
EMSCRIPTEN_KEEPALIVE int ryk_reset_chain(Session* session, double rate)
{
    return guarded([&] {
        session->chain.reset();
        auto chain = std::make_unique<ryk::processor::Chain>(rate, 1);
        chain->set(session->values.data(), model_level(*session));
        if (session->response && session->response->rate != rate)
            session->response.reset();
        chain->set_cabinet(session->response.get());
        session->keys.assign(session->buffer.size(), 0.0f);
        session->chain = std::move(chain);
    });
}

// Sets parameter `index` of the table, taken within its range (a value that is not finite is
// ignored, as the processor ignores it). No allocation.
EMSCRIPTEN_KEEPALIVE int ryk_set_parameter(Session* session, int index, float value)
{
    return guarded([&] {
        if (index < 0 || index >= parameter_count)
            throw std::invalid_argument("No parameter has the index " + std::to_string(index));
        const ryk::processor::ParameterInfo& p = ryk::processor::parameters[index];
        if (std::isfinite(value))
            session->values[static_cast<std::size_t>(index)] = std::clamp(value, p.minimum, p.maximum);
        if (session->chain)
            session->chain->set(session->values.data(), model_level(*session));
    });
}

// The cabinet from `channels` (1 or 2) planar channels of `frames` decoded samples at `rate` (the
// rate of the last reset), mixed and normalised as `ryk render --ir` does from a file; `label`
// names the file in messages. Allocates: off the audio path.
EMSCRIPTEN_KEEPALIVE int ryk_set_cabinet(Session* session, const float* samples, int frames, int channels, double rate,
                                         const char* label)
{
    return guarded([&] {
        if (frames < 0)
            throw std::invalid_argument("An impulse response cannot have a negative length");
        if (session->chain && rate != session->chain->rate())
            throw std::invalid_argument("The impulse response must be at the model's rate (" +
                                        std::to_string(session->chain->rate()) + " Hz)");
        std::vector<std::vector<double>> responses(static_cast<std::size_t>(std::max(0, channels)));
        for (std::size_t c = 0; c < responses.size(); ++c)
            responses[c].assign(samples + c * static_cast<std::size_t>(frames),
                                samples + (c + 1) * static_cast<std::size_t>(frames));
        const bool normalise = session->values[static_cast<int>(Parameter::ir_normalise)] > 0.5f;
        auto response = std::make_unique<ryk::ImpulseResponse>(
            ryk::shape_impulse_response(std::move(responses), rate, 1, normalise, label));
        if (session->chain)
            session->chain->set_cabinet(response.get());
        session->response = std::move(response);
    });
}

EMSCRIPTEN_KEEPALIVE void ryk_clear_cabinet(Session* session)
{
    session->response.reset();
    if (session->chain)
        session->chain->set_cabinet(nullptr);
}

// ryk_process inside the chain: the input gain, the gate's detector keyed on the gained input, the
// model, then the gate's gain, the tone stack, the cabinet and the output gain, in place. The
// cabinet gives `ryk render`'s bits when blocks start on multiples of its pieces (64 frames).
EMSCRIPTEN_KEEPALIVE void ryk_process_chain(Session* session, int frames)
{
    ryk::processor::Chain* chain = session->chain.get();
    if (chain == nullptr) {
        ryk_process(session, frames);
        return;
    }
    float* samples = session->buffer.data();
    const auto n = static_cast<std::size_t>(frames);
    chain->gain_input(samples, n);
    const bool gating = chain->gating();
    if (gating)
        std::copy(samples, samples + n, session->keys.data());
    ryk_process(session, frames);
    chain->after_model(0, gating ? session->keys.data() : nullptr, samples, n);
}

} // extern "C"
