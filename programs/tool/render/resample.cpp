#include "tool/render/resample.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace ryk::tool {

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

void Resampler::feed(const float* in, std::size_t frames)
{
    if (taken > 0 && taken == backlog.size()) {
        backlog.clear();
        taken = 0;
    }
    backlog.insert(backlog.end(), in, in + frames);
}

void Resampler::end(long long stream_length)
{
    ended = true;
    length = stream_length;
}

bool Resampler::pull(std::vector<float>& out, std::size_t most)
{
    if (flushed || (ended && given_frames >= length))
        return false;
    const std::size_t start = out.size();
    out.resize(start + most);
    std::size_t made_in_all = 0;
    bool more = true;
    while (made_in_all < most) {
        // The backlog first; then, once it has ended and all of it is taken, the flush.
        // (A null input is libsoxr's flush: an empty backlog is given as a pointer to nothing.)
        const bool flush = ended && taken == backlog.size();
        static const float nothing = 0.0f;
        const float* in = flush ? nullptr : backlog.empty() ? &nothing : backlog.data() + taken;
        std::size_t used = 0;
        std::size_t made = 0;
        const soxr_error_t error = soxr_process(soxr, in, flush ? 0 : backlog.size() - taken, &used,
                                                out.data() + start + made_in_all, most - made_in_all, &made);
        if (error != nullptr) {
            out.resize(start + made_in_all);
            throw std::runtime_error(std::string("resampling: ") + error);
        }
        taken += used;
        made_in_all += made;
        // A backlog that libsoxr takes none of while it has room gives nothing more either.
        if (flush ? made == 0 : (taken == backlog.size() && made_in_all < most && !ended) || (used == 0 && made == 0)) {
            flushed = flush;
            more = false;
            break;
        }
    }
    // The flush may run past the stream's end: what lies beyond is not the stream's.
    if (ended && given_frames + static_cast<long long>(made_in_all) > length)
        made_in_all = static_cast<std::size_t>(std::max(0LL, length - given_frames));
    out.resize(start + made_in_all);
    given_frames += static_cast<long long>(made_in_all);
    if (ended && given_frames >= length)
        more = false;
    if (taken == backlog.size()) {
        backlog.clear();
        taken = 0;
    }
    return more;
}

} // namespace ryk::tool
