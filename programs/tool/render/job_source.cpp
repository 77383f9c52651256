/*
 * Reads the input in chunks, refuses non-finite samples, splits or mixes the channels and leaves
 * model-rate samples in pending for the segments to take. Each read call does one step: it drains
 * the resamplers, notes the end of the input, or takes in one new chunk. The caller repeats it
 * until enough is waiting or the source is done, then reports with taken what it has copied.
 */
#include "tool/render/job_source.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "tool/render/job_run.h"

namespace ryk::tool {
namespace {

// Without resampling, 16 full reads of 16384 frames make one segment of 262144.
constexpr std::size_t read_frames = std::size_t{1} << 14;

} // namespace

// The channel count comes from the member input, because the parameter is empty once moved; input
// must therefore be initialised before in_channels.
JobSource::JobSource(std::unique_ptr<InputAudio> the_input, int the_channels, bool the_mix, double the_file_rate,
                     double the_model_rate, bool resample, RenderChain* the_chain)
    : input(std::move(the_input)), in_channels(input->channels()), channels(the_channels), mix(the_mix),
      file_rate(the_file_rate), model_rate(the_model_rate), resample_in(resample), chain(the_chain)
{
    for (int c = 0; c < channels && resample_in; ++c)
        up.push_back(std::make_unique<Resampler>(file_rate, model_rate));
    pending.resize(static_cast<std::size_t>(channels));
}

void JobSource::read()
{
    // The resampler gives at most a segment at a time, whatever the ratio: what it holds comes first.
    if (resampler_holds) {
        resampler_holds = false;
        for (int c = 0; c < channels; ++c) {
            // Marks where the new samples begin, so that the chain's gain is applied once to each
            // and not again to those already waiting.
            const std::size_t before = pending[c].size();
            resampler_holds = up[c]->pull(pending[c], segment_frames) || resampler_holds;
            if (chain)
                chain->gain_input(pending[c].data() + before, pending[c].size() - before);
        }
        // After the input ends, the stream is finished only when no channel's resampler has more
        // to give.
        if (!resampler_holds && input_ended)
            end_of_input();
        return;
    }
    const std::size_t chunk =
        resample_in ? std::min(read_frames, up[0]->input_frames_for(segment_frames)) : read_frames;
    read_buffer.resize(chunk * static_cast<std::size_t>(in_channels));
    const std::size_t frames = input->read(read_buffer.data(), chunk);
    if (frames == 0) {
        input_ended = true;
        for (int c = 0; c < channels && resample_in; ++c)
            up[c]->end(model_frames());
        resampler_holds = resample_in;
        if (!resample_in)
            end_of_input();
        return;
    }
    const std::size_t samples = frames * static_cast<std::size_t>(in_channels);
    // Checked before anything is fed on. The index counts interleaved samples: in stereo, with
    // 16384 frames already read, i = 5 is sample 32773.
    for (std::size_t i = 0; i < samples; ++i)
        if (!std::isfinite(read_buffer[i]))
            throw std::runtime_error("Error: input sample " +
                                     std::to_string(static_cast<std::size_t>(input_frames) * in_channels + i) +
                                     " (from 0) is not finite");
    channel_buffer.resize(frames);
    for (int c = 0; c < channels; ++c) {
        for (std::size_t f = 0; f < frames; ++f) {
            const float* frame = &read_buffer[f * static_cast<std::size_t>(in_channels)];
            // Mixing adds the channels without dividing by their number: 0.5 and 0.25 give 0.75.
            if (mix) {
                float sum = 0.0f;
                for (int k = 0; k < in_channels; ++k)
                    sum += frame[k];
                channel_buffer[f] = sum;
            } else {
                channel_buffer[f] = frame[c];
            }
        }
        const std::size_t before = pending[c].size();
        if (resample_in)
            up[c]->feed(channel_buffer.data(), frames);
        else
            pending[c].insert(pending[c].end(), channel_buffer.begin(), channel_buffer.end());
        // When resampling, feed has added nothing to pending, so this covers no samples; the gain
        // is applied after the pull instead.
        if (chain)
            chain->gain_input(pending[c].data() + before, pending[c].size() - before);
    }
    resampler_holds = resample_in;
    input_frames += static_cast<long long>(frames);
}

// Model-rate sample n lies at file-rate time n * file/model rate: the stream holds as many
// samples as that time spans, whatever the resampler's flush gave (it stops there).
long long JobSource::model_frames() const
{
    return std::llround(static_cast<double>(input_frames) * model_rate / file_rate);
}

void JobSource::end_of_input()
{
    input_done = true;
    if (!resample_in)
        return;
    // The expected length covers the whole stream, so what was already taken is subtracted: 480000
    // expected and 262144 taken leave 217856 waiting, cut or padded with zeros to fit.
    const auto expected = static_cast<std::size_t>(model_frames());
    for (int c = 0; c < channels; ++c)
        pending[c].resize(expected > next_start ? expected - next_start : 0, 0.0f);
}

// Must not be given more than is waiting; next_start keeps the total for end_of_input.
void JobSource::taken(std::size_t frames)
{
    for (auto& channel : pending)
        channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(frames));
    next_start += frames;
}

} // namespace ryk::tool
