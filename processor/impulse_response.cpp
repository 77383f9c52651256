// Reading, resampling and normalising impulse responses. The file is read and resampled in double
// precision; only the finished response is rounded to float.
#include "impulse_response.h"

#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace ryk {
namespace {

std::string base_name(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

struct FileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

// Channel c of the interleaved frames, resampled from `from` to `to` (the same values at equal rates).
std::vector<double> resampled(const std::string& path, const std::vector<double>& samples, int channel_count,
                              int channel, sf_count_t frames, double from, double to)
{
    std::vector<double> input(static_cast<std::size_t>(frames));
    for (sf_count_t i = 0; i < frames; ++i)
        input[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(i * channel_count + channel)];
    if (from == to)
        return input;
    const auto length = static_cast<std::size_t>(std::llround(static_cast<double>(frames) * to / from));
    std::vector<double> output(length > 0 ? length : 1);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    std::size_t done = 0;
    const soxr_error_t error = soxr_oneshot(from, to, 1, input.data(), input.size(), nullptr, output.data(),
                                            output.size(), &done, &io, &quality, nullptr);
    if (error)
        throw std::runtime_error("Cannot resample the impulse response " + path + ": " + error);
    output.resize(done);
    return output;
}

} // namespace

ImpulseResponse load_impulse_response(const std::string& path, double host_rate, int channels, bool normalise)
{
    if (!(host_rate > 0.0) || !std::isfinite(host_rate))
        throw std::invalid_argument("The host rate must be positive");
    if (channels != 1 && channels != 2)
        throw std::invalid_argument("An impulse response serves 1 or 2 channels, not " + std::to_string(channels));
    SF_INFO info{};
    std::unique_ptr<SNDFILE, FileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file)
        throw std::runtime_error("Cannot read the impulse response " + path + ": " + sf_strerror(nullptr));
    if (info.channels != 1 && info.channels != 2)
        throw std::runtime_error("The impulse response " + path + " has " + std::to_string(info.channels) +
                                 " channels: it must be mono or stereo");
    if (info.frames <= 0)
        throw std::runtime_error("The impulse response " + path + " is empty");
    const double file_rate = info.samplerate;
    // The length limit is in seconds: a rate beyond audio's would let a file ask for gigabytes.
    if (!(file_rate > 0.0) || file_rate > max_impulse_response_rate)
        throw std::runtime_error("The impulse response " + path + " has a rate of " + std::to_string(info.samplerate) +
                                 " Hz: it must be at most 768000 Hz");
    if (static_cast<double>(info.frames) > max_impulse_response_seconds * file_rate)
        throw std::runtime_error("The impulse response " + path + " is longer than 10 s (" +
                                 std::to_string(info.frames) + " frames at " + std::to_string(info.samplerate) +
                                 " Hz)");

    std::vector<double> samples(static_cast<std::size_t>(info.frames * info.channels));
    if (sf_readf_double(file.get(), samples.data(), info.frames) != info.frames)
        throw std::runtime_error("Cannot read the impulse response " + path + ": it ends early");
    for (const double sample : samples)
        if (!std::isfinite(sample))
            throw std::runtime_error("The impulse response " + path + " holds samples that are not finite");

    std::vector<std::vector<double>> responses;
    for (int c = 0; c < info.channels; ++c)
        responses.push_back(resampled(path, samples, info.channels, c, info.frames, file_rate, host_rate));
    if (info.channels == 2 && channels == 1) { // a stereo response for a mono chain: the mean of its two
        for (std::size_t i = 0; i < responses[0].size(); ++i)
            responses[0][i] = 0.5 * (responses[0][i] + responses[1][i]);
        responses.pop_back();
    }

    double energy = 0.0;
    for (const auto& response : responses)
        for (const double sample : response)
            energy += sample * sample;
    if (!(energy > 0.0))
        throw std::runtime_error("The impulse response " + path + " is silent");
    // Samples whose squares overflow (a double file's, say) would be normalised to silence, or
    // played unnormalised as infinities.
    if (!std::isfinite(energy))
        throw std::runtime_error("The impulse response " + path + " holds samples too large to play");
    const double gain = normalise ? 1.0 / std::sqrt(energy / static_cast<double>(responses.size())) : 1.0;

    ImpulseResponse result;
    result.rate = host_rate;
    result.name = base_name(path);
    for (int c = 0; c < channels; ++c) {
        const auto& response = responses[static_cast<std::size_t>(c) % responses.size()];
        std::vector<float> out(response.size());
        for (std::size_t i = 0; i < response.size(); ++i)
            out[i] = static_cast<float>(response[i] * gain);
        result.channels.push_back(std::move(out));
    }
    return result;
}

} // namespace ryk
