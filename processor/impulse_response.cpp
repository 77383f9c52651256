// Reading, resampling and normalising impulse responses. The file is read and resampled in double
// precision; only the finished response is rounded to float.
#include "impulse_response.h"

#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

namespace ryk {
namespace {

// Turns an audio file into a cabinet response at the host rate. load_impulse_response checks its
// arguments and the file's header first, so that the buffer is sized from bounded numbers, then
// decodes the whole file into interleaved doubles. Each channel is pulled out and resampled on its
// own, and shape_impulse_response mixes, scales and rounds the result. The file handle sits in a
// unique_ptr with this closer, so a throw at any later check still closes it.
struct FileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

// Channel c of the interleaved frames, resampled from `from` to `to` (the same values at equal rates).
std::vector<double> resampled(const std::string& path, const std::vector<double>& samples, int channel_count,
                              int channel, sf_count_t frames, double from, double to)
{
    std::vector<double> input(static_cast<std::size_t>(frames));
    // Frame i of a channel sits at i * channel_count + channel: in a stereo file, frame 3 of
    // channel 1 is sample 7.
    for (sf_count_t i = 0; i < frames; ++i)
        input[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(i * channel_count + channel)];
    if (from == to)
        return input;
    // 1000 frames from 44100 to 48000 Hz give 1088.4, so 1088. One frame from 96000 to 44100 Hz
    // rounds to 0, hence the minimum of one output sample.
    const auto length = static_cast<std::size_t>(std::llround(static_cast<double>(frames) * to / from));
    std::vector<double> output(length > 0 ? length : 1);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    std::size_t done = 0;
    const soxr_error_t error = soxr_oneshot(from, to, 1, input.data(), input.size(), nullptr, output.data(),
                                            output.size(), &done, &io, &quality, nullptr);
    // A soxr error is a C string, null on success, so it can be appended to the message.
    if (error)
        throw std::runtime_error("Cannot resample the impulse response " + path + ": " + error);
    // Drops the zeros beyond what soxr wrote.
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
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO info{};
    std::unique_ptr<SNDFILE, FileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file)
        throw std::runtime_error("Cannot read the impulse response " + path + ": " + sf_strerror(nullptr));
    if (info.channels != 1 && info.channels != 2)
        throw std::runtime_error("The impulse response " + path + " has " + std::to_string(info.channels) +
                                 " channels: it must be mono or stereo");
    if (info.frames <= 0)
        throw std::runtime_error("The impulse response " + path + " is empty");
    // The integer rate converts exactly, so the equality test in resampled holds when the host
    // runs at the file's rate.
    const double file_rate = info.samplerate;
    // The length limit is in seconds: a rate beyond audio's would let a file ask for gigabytes.
    if (!(file_rate > 0.0) || file_rate > max_impulse_response_rate)
        throw std::runtime_error("The impulse response " + path + " has a rate of " + std::to_string(info.samplerate) +
                                 " Hz: it must be at most 768000 Hz");
    if (static_cast<double>(info.frames) > max_impulse_response_seconds * file_rate)
        throw std::runtime_error("The impulse response " + path + " is longer than 10 s (" +
                                 std::to_string(info.frames) + " frames at " + std::to_string(info.samplerate) +
                                 " Hz)");

    // The checks above cap this at 7,680,000 frames of two channels, about 123 MB.
    std::vector<double> samples(static_cast<std::size_t>(info.frames * info.channels));
    if (sf_readf_double(file.get(), samples.data(), info.frames) != info.frames)
        throw std::runtime_error("Cannot read the impulse response " + path + ": it ends early");
    // Tested before resampling, whose filter would spread one NaN over its neighbours.
    for (const double sample : samples)
        if (!std::isfinite(sample))
            throw std::runtime_error("The impulse response " + path + " holds samples that are not finite");

    std::vector<std::vector<double>> responses;
    for (int c = 0; c < info.channels; ++c)
        responses.push_back(resampled(path, samples, info.channels, c, info.frames, file_rate, host_rate));
    // Normalising comes after resampling because the sum of squares changes with the number of
    // samples.
    return shape_impulse_response(std::move(responses), host_rate, channels, normalise, path);
}

} // namespace ryk
