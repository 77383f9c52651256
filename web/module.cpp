// The library's entry points for JavaScript (ryk-api.js wraps them): a model loaded from the text or
// bytes of a model file, reset, run over float blocks in a buffer it owns, described as JSON. Each
// failure is caught here, at the boundary, and its message kept for ryk_error(); nothing throws
// into JavaScript. Once a session is sized, ryk_process allocates nothing.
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

namespace {

std::string last_error;
std::string last_text; // the string a returned const char* points into

struct Session {
    std::unique_ptr<ryk::DSP> model;
    std::unique_ptr<ryk::FloatStream> stream;
    std::vector<float> buffer; // input in, output out, `capacity` frames
    bool normalize = true;
};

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
            throw std::invalid_argument("This model has no cheaper forms (it is not slimmable)");
        slimmable->set_slimmable_size(size);
    });
}

} // extern "C"
