#include "tool/render/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace ryk::tool {
namespace {

// Output frames per call to libsoxr, so that its buffer does not grow with the ratio.
constexpr std::size_t max_room = std::size_t{1} << 16;

} // namespace

double checked_input_rate(double rate, const std::string& path)
{
    if (!(rate >= min_input_rate && rate <= max_input_rate)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f", rate);
        throw std::runtime_error(path + ": a sample rate of " + text + " Hz is outside " +
                                 std::to_string(min_input_rate) + ".." + std::to_string(max_input_rate) + " Hz");
    }
    return rate;
}

Resampler::Resampler(double from_rate, double to_rate) : ratio(to_rate / from_rate)
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // No roll-off: the default's 0.01 dB droop near the band's edge would leave a residual of
    // -75 dB at 18 kHz after a round trip 44.1 -> 48 -> 44.1 kHz; flat, it stays below -150 dB.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_ROLLOFF_NONE);
    soxr_error_t error = nullptr;
    soxr = soxr_create(from_rate, to_rate, 1, &error, &io, &quality, nullptr);
    if (error != nullptr)
        throw std::runtime_error(std::string("resampling from ") + std::to_string(from_rate) + " Hz to " +
                                 std::to_string(to_rate) + " Hz: " + error);
}

Resampler::~Resampler()
{
    soxr_delete(soxr);
}

std::size_t Resampler::input_frames_for(std::size_t output_frames) const
{
    return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(output_frames) / ratio));
}

void Resampler::run(const float* in, std::size_t frames, std::vector<float>& out)
{
    // Room for this piece's share plus what the filter may still hold; loops when that was short.
    const std::size_t room =
        std::min(max_room, static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 1024);
    for (;;) {
        const std::size_t held = out.size();
        out.resize(held + room);
        std::size_t used = 0;
        std::size_t made = 0;
        const soxr_error_t error = soxr_process(soxr, in, frames, &used, out.data() + held, room, &made);
        out.resize(held + made);
        if (error != nullptr)
            throw std::runtime_error(std::string("resampling: ") + error);
        if (in != nullptr) {
            in += used;
            frames -= used;
            if (frames == 0 && made < room)
                return;
        } else if (made == 0) {
            return;
        }
    }
}

void Resampler::push(const float* in, std::size_t frames, std::vector<float>& out)
{
    if (frames > 0)
        run(in, frames, out);
}

void Resampler::finish(std::vector<float>& out)
{
    run(nullptr, 0, out);
}

} // namespace ryk::tool
