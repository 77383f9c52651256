#include "engine.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <ryk/describe.h>
#include <ryk/float_stream.h>
#include <ryk/load.h>

namespace ryk::processor {
namespace {

constexpr double ramp_seconds = 0.01;
// The highest rate whose millihertz fit the resampler's 32-bit ratio.
constexpr double max_rate = 4.0e6;
// Host samples fed one by one to find the resamplers' delay: many periods of any common rate pair.
constexpr long simulated_frames = 4096;
// Quality 5 keeps a round trip through 48 kHz within -80 dB up to 18 kHz (about -98 dB) for 1.8 ms at
// 44.1 kHz; quality 4 falls short near 18 kHz, 6 passes 2 ms. The filter runs at the lower rate, so
// the delay in milliseconds is the same for every pair whose lower rate is 44.1 kHz or more.
constexpr int resampler_quality = 5;

// Rates are given to the resampler as a ratio of whole numbers of millihertz, which it reduces.
spx_uint32_t millihertz(double rate)
{
    return static_cast<spx_uint32_t>(std::llround(rate * 1000.0));
}

SpeexResamplerState* make_converter(double from_rate, double to_rate)
{
    int error = 0;
    SpeexResamplerState* state = speex_resampler_init_frac(
        1, millihertz(from_rate), millihertz(to_rate), static_cast<spx_uint32_t>(std::lround(from_rate)),
        static_cast<spx_uint32_t>(std::lround(to_rate)), resampler_quality, &error);
    if (state == nullptr)
        throw std::runtime_error(std::string("Error: cannot create a resampler: ") + speex_resampler_strerror(error));
    // Output starts with the filter centred on the first input sample: the delay is then the
    // samples withheld, a whole number the engine measures.
    speex_resampler_skip_zeros(state);
    return state;
}

int active_form(const DSP& model)
{
    const nlohmann::json forms = nlohmann::json::parse(describe(model).text())["forms"];
    for (std::size_t i = 0; i < forms.size(); ++i)
        if (forms[i].value("active", false))
            return static_cast<int>(i);
    return -1;
}

} // namespace

// One channel: its model, and at unequal rates the resampler pair with its queues.
struct Engine::Voice {
    std::unique_ptr<DSP> model;
    std::unique_ptr<FloatStream> floats; // over `model`, in blocks of piece_frames
    Ramp<double> post_gain{1.0};
    int ramp_samples = 1;

    SpeexResamplerState* up = nullptr;   // host rate to model rate
    SpeexResamplerState* down = nullptr; // model rate to host rate
    double ratio = 1.0;                  // model rate / host rate
    std::vector<float> at_model_in;
    std::vector<float> at_model_out;
    std::vector<float> host_queue; // output at the host rate, oldest first
    int queued = 0;

    ~Voice()
    {
        if (up != nullptr)
            speex_resampler_destroy(up);
        if (down != nullptr)
            speex_resampler_destroy(down);
    }

    // Runs `frames` model-rate samples through the model; output samples are rounded to float and
    // then scaled in double, as render does. Returns false when some output was not finite.
    bool run_model(const float* in, float* out, int frames)
    {
        floats->process_first(in, out, static_cast<std::size_t>(frames));
        bool finite = true;
        for (int j = 0; j < frames; ++j) {
            finite &= std::isfinite(out[j]);
            out[j] = static_cast<float>(static_cast<double>(out[j]) * post_gain.next());
        }
        return finite;
    }

    // Converts all of `in`; the count of samples written, or -1 when the converter fails or
    // would leave input behind.
    long convert(SpeexResamplerState* state, const float* in, long frames, float* out, long capacity)
    {
        auto given = static_cast<spx_uint32_t>(frames);
        auto room = static_cast<spx_uint32_t>(capacity);
        if (speex_resampler_process_float(state, 0, in, &given, out, &room) != RESAMPLER_ERR_SUCCESS ||
            static_cast<long>(given) != frames)
            return -1;
        return static_cast<long>(room);
    }

    // The most host samples the pair ever owes the output: fed one sample at a time, the count
    // each converter gives depends only on how much it was given, so no cutting owes more.
    int measure_delay()
    {
        const float zero = 0.0f;
        long given = 0;
        long received = 0;
        long most = 0;
        for (long i = 0; i < simulated_frames; ++i) {
            const long at_model = convert(up, &zero, 1, at_model_in.data(), static_cast<long>(at_model_in.size()));
            const long back =
                convert(down, at_model_in.data(), at_model, host_queue.data(), static_cast<long>(host_queue.size()));
            if (at_model < 0 || back < 0)
                throw std::runtime_error("Error: the resampler failed");
            given += 1;
            received += back;
            most = std::max(most, given - received);
        }
        for (SpeexResamplerState* state : {up, down}) {
            speex_resampler_reset_mem(state);
            speex_resampler_skip_zeros(state);
        }
        return static_cast<int>(most);
    }
};

Engine::Engine(const std::string& path, double host_rate, int channels, double size, const LogSink& log)
    : model_path(path), model_name(std::filesystem::path(path).stem().string()), chosen_size(size)
{
    // Read once, so that every channel runs the same model and its messages are said once.
    const Document document = read_model_document(path);
    const LogSink silent = [](const std::string&) {};
    for (int c = 0; c < channels; ++c) {
        auto voice = std::make_unique<Voice>();
        voice->model = load_model(document, c == 0 ? log : silent);
        DSP& model = *voice->model;
        if (model.num_input_channels() != 1 || model.num_output_channels() < 1)
            throw std::runtime_error("Error: the plug-in runs models of one input channel (this model has " +
                                     std::to_string(model.num_input_channels()) + ")");
        StreamSettings settings;
        settings.sample_rate = host_rate;
        settings.max_block = piece_frames;
        settings.size = size;
        settings.size_needs_forms = false; // the size control does nothing for such a model
        settings.mono_only = false;        // refused above, in the plug-in's words
        const PreparedStream prepared = prepare_stream(model, settings);
        const double model_rate = prepared.sample_rate;
        slimmable = slimmable || prepared.sized;
        voice->floats = std::make_unique<FloatStream>(model, piece_frames);
        voice->ramp_samples = std::max(1, static_cast<int>(std::lround(ramp_seconds * model_rate)));

        if (c == 0) {
            form_index = slimmable ? active_form(model) : -1;
            input_level_known = model.metadata().input_level.has_value();
            input_level_dbu = model.metadata().input_level.value_or(0.0f);
            loudness_gain_value = prepared.gain;
        }
        voice->post_gain.jump_to(loudness_gain_value);

        if (std::fabs(model_rate - host_rate) > 0.5) {
            voice->ratio = model_rate / host_rate;
            if (host_rate < 1.0 || model_rate < 1.0 || host_rate > max_rate || model_rate > max_rate)
                throw std::runtime_error("Error: cannot resample from " + std::to_string(host_rate) + " Hz to " +
                                         std::to_string(model_rate) + " Hz");
            voice->up = make_converter(host_rate, model_rate);
            voice->down = make_converter(model_rate, host_rate);
            // Room for what one piece can bring, with margin for the converters' rounding.
            const auto at_model = static_cast<std::size_t>(std::ceil(piece_frames * voice->ratio)) + 64;
            voice->at_model_in.assign(at_model, 0.0f);
            voice->at_model_out.assign(at_model, 0.0f);
            voice->host_queue.assign(2 * piece_frames + 64, 0.0f);
            const int delay = voice->measure_delay();
            voice->host_queue.assign(static_cast<std::size_t>(delay) + 2 * piece_frames + 64, 0.0f);
            voice->queued = delay; // zeros that stand for the converters' delay
            latency_frames = delay;
        }
        voices.push_back(std::move(voice));
    }
}

Engine::~Engine() = default;

void Engine::process(const float* const* inputs, float* const* outputs, int frames, bool normalise)
{
    const double target = normalise ? loudness_gain_value : 1.0;
    for (std::size_t c = 0; c < voices.size(); ++c) {
        Voice& v = *voices[c];
        float* out = outputs[c];
        if (is_broken) {
            std::fill(out, out + frames, 0.0f);
            continue;
        }
        v.post_gain.set_target(target, v.ramp_samples);
        bool finite = true;
        if (v.up == nullptr) {
            finite = v.run_model(inputs[c], out, frames);
        } else {
            const long at_model =
                v.convert(v.up, inputs[c], frames, v.at_model_in.data(), static_cast<long>(v.at_model_in.size()));
            finite =
                at_model >= 0 && v.run_model(v.at_model_in.data(), v.at_model_out.data(), static_cast<int>(at_model));
            const long back = finite
                                  ? v.convert(v.down, v.at_model_out.data(), at_model, v.host_queue.data() + v.queued,
                                              static_cast<long>(v.host_queue.size()) - v.queued)
                                  : -1;
            finite &= back >= 0;
            if (finite) {
                v.queued += static_cast<int>(back);
                const int taken = std::min(frames, v.queued);
                std::memcpy(out, v.host_queue.data(), sizeof(float) * static_cast<std::size_t>(taken));
                std::fill(out + taken, out + frames, 0.0f);
                std::memmove(v.host_queue.data(), v.host_queue.data() + taken,
                             sizeof(float) * static_cast<std::size_t>(v.queued - taken));
                v.queued -= taken;
            }
        }
        if (!finite) {
            is_broken = true;
            std::fill(out, out + frames, 0.0f);
        }
    }
}

} // namespace ryk::processor
