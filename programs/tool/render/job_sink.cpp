/*
 * Collects a job's model output per channel, brings it back to the file's rate if asked, then
 * interleaves, quantises and writes it. The caller adds the same number of frames for each channel
 * and then calls write; once the stream is over, finish flushes the resamplers, closes the audio
 * and commits. Samples wait in ready between these steps, and written_frames counts what has gone
 * out, for both the final length and the summary.
 */
#include "tool/render/job_sink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "tool/messages.h"
#include "tool/render/job_run.h"

namespace ryk::tool {
namespace {

void check_writable_directory(const std::string& path)
{
    // A bare file name has an empty parent path, which stands for the current directory.
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (::access(parent.empty() ? "." : parent.c_str(), W_OK) != 0)
        throw std::runtime_error(file_error(path, errno));
}

} // namespace

JobSink::JobSink(const Job& the_job, const RenderOptions& options, const OutputLayout& layout, int the_channels,
                 int the_out_rate, double model_rate, double file_rate, bool resample)
    : job(the_job), channels(the_channels), out_rate(the_out_rate), format(layout.format), resample_out(resample)
{
    for (int c = 0; c < channels; ++c) {
        if (resample_out)
            down.push_back(std::make_unique<Resampler>(model_rate, file_rate));
        // The number combines the job's position and the channel, so it does not depend on which
        // thread runs the job: position 3, channel 1 gives 3 * 65536 + 1 = 196609.
        quantizers.emplace_back(format_bits(format), options.dither,
                                (static_cast<std::uint64_t>(job.position) << 16) + static_cast<std::uint64_t>(c));
    }
    ready.resize(static_cast<std::size_t>(channels));

    std::error_code ignored;
    // The error_code overload does not throw: a path whose state cannot be read counts as absent
    // here.
    if (options.no_clobber && job.output != "-" && std::filesystem::exists(job.output, ignored))
        throw std::runtime_error(file_error(job.output, EEXIST));
    if (job.output != "-")
        check_writable_directory(job.output);
    int fd = -1;
    if (job.output == "-") {
        standard_output = std::make_unique<file_output::StandardOutput>();
        fd = standard_output->descriptor();
    } else {
        // OutputFile names its temporaries from a counter that is not meant for threads.
        static std::mutex creating;
        // The mutex is shared by the sinks of all jobs and is held only while the file is created,
        // not while it is written.
        const std::lock_guard<std::mutex> hold(creating);
        file = std::make_unique<file_output::OutputFile>(job.output);
        fd = file->descriptor();
    }
    audio = std::make_unique<OutputAudio>(fd, job.output, layout, channels, out_rate);
}

void JobSink::add(int channel, const float* samples, std::size_t frames)
{
    if (resample_out)
        down[channel]->feed(samples, frames);
    else
        ready[channel].insert(ready[channel].end(), samples, samples + frames);
}

// Needs every channel added first, since write_ready takes its frame count from channel 0 and
// reads that many from each.
void JobSink::write()
{
    write_resampled();
    write_ready(false, 0);
}

// The order matters: the resamplers must be told of the end before their last samples are pulled,
// and the commit follows the close, so an exception on the way leaves the output uncommitted.
void JobSink::finish(long long input_frames)
{
    for (int c = 0; c < channels && resample_out; ++c)
        down[c]->end(input_frames); // back at the file's rate, as many frames as the input
    write_resampled();
    write_ready(true, input_frames);
    audio->close();
    if (file)
        file->commit();
    if (standard_output)
        standard_output->commit();
}

// The output resampler gives at most a segment at a time, each written before the next.
void JobSink::write_resampled()
{
    for (bool more = resample_out; more;) {
        more = false;
        // The pull stands before the "||" so that it runs for every channel; the other way round,
        // one channel with more to give would keep the later ones from being pulled.
        for (int c = 0; c < channels; ++c)
            more = down[c]->pull(ready[c], segment_frames) || more;
        write_ready(false, 0);
    }
}

void JobSink::write_ready(bool last, long long input_frames)
{
    std::size_t frames = ready[0].size();
    if (last && resample_out) {
        // Back at the file's rate, the output holds exactly as many frames as the input.
        const auto left = static_cast<std::size_t>(std::max(0LL, input_frames - written_frames));
        // With 100000 input frames and 99990 written, ten frames are due, and zeros fill what the
        // resampler did not give.
        for (auto& channel : ready)
            channel.resize(left, 0.0f);
        frames = left;
    }
    if (frames == 0)
        return;
    const auto width = static_cast<std::size_t>(channels);
    if (format_bits(format) == float_bits) {
        float_frames.resize(frames * width);
        // Frames are interleaved: in stereo, frame 5 of channel 1 goes to index 5 * 2 + 1 = 11.
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < width; ++c)
                float_frames[f * width + c] = ready[c][f];
        audio->write(float_frames.data(), frames);
    } else {
        int_frames.resize(frames * width);
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < width; ++c)
                int_frames[f * width + c] = quantizers[c].quantize(ready[c][f]);
        audio->write(int_frames.data(), frames);
    }
    for (auto& channel : ready)
        channel.clear();
    written_frames += static_cast<long long>(frames);
}

// Float output bypasses the quantizers, so this covers integer formats only.
long long JobSink::clipped() const
{
    long long total = 0;
    for (const Quantizer& q : quantizers)
        total += q.clipped();
    return total;
}

std::string JobSink::summary() const
{
    const int bits = format_bits(format);
    return "wrote " + job.output + " (" + std::to_string(written_frames) + " frames, " + std::to_string(channels) +
           (channels == 1 ? " channel, " : " channels, ") + std::to_string(out_rate) + " Hz, " +
           (bits == float_bits ? std::string("float") : std::to_string(bits) + "-bit") + ")";
}

} // namespace ryk::tool
