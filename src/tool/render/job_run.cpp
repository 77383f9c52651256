#include "tool/render/job_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include <ryk/dsp.h>
#include <ryk/float_stream.h>
#include <ryk/load.h>

#include "file_output/output_file.h"
#include "file_output/standard_output.h"
#include "tool/messages.h"
#include "tool/render/audio_file.h"
#include "tool/render/quantize.h"
#include "tool/render/resample.h"

namespace ryk::tool {
namespace {

constexpr int block_size = StreamSettings{}.max_block; // render's
// Long enough that building and priming a fresh instance (about 10 ms for a standard WaveNet)
// costs little beside rendering it, short enough to spread an hour over many cores.
constexpr std::size_t segment_frames = std::size_t{1} << 18;
constexpr std::size_t read_frames = std::size_t{1} << 14;
constexpr std::size_t no_index = static_cast<std::size_t>(-1);

// How every instance of a job's model is made ready, so that all of them compute alike.
struct ModelSetup {
    StreamSettings stream;
    bool scaled;
    double gain;
};

// A model being loaded holds buffers for the loader's large blocks, many times what it keeps once
// reset to blocks of 64 frames (18 MB against 1 MB for a standard WaveNet): a few loads at a time
// keep the peak memory of many threads in bounds, and cost little beside rendering a segment.
Permits loads_at_once(2);

std::unique_ptr<DSP> fresh_instance(const nlohmann::json& document, const ModelSetup& setup)
{
    loads_at_once.take();
    std::unique_ptr<DSP> model;
    try {
        // The first load of this document has reported its messages already.
        model = load_model_from_json(document, [](const std::string&) {});
        prepare_stream(*model, setup.stream);
    } catch (...) {
        loads_at_once.give();
        throw;
    }
    loads_at_once.give();
    return model;
}

// Runs `samples` through the model in blocks of 64 frames, as render does, and writes each block's
// output over its input: the first `skip` frames (a multiple of 64) only prime the model and keep
// their input. Outputs are rounded to float and then scaled in double, as render scales them.
// Returns the index (from `skip`) of the first non-finite output, or no_index.
std::size_t run_model(DSP& model, std::vector<float>& samples, std::size_t skip, const ModelSetup& setup)
{
    FloatStream stream(model, block_size);
    stream.process_first(samples.data(), nullptr, skip);
    stream.process_first(samples.data() + skip, samples.data() + skip, samples.size() - skip);
    std::size_t first_bad = no_index;
    for (std::size_t i = skip; i < samples.size(); ++i) {
        float& s = samples[i];
        if (setup.scaled)
            s = static_cast<float>(static_cast<double>(s) * setup.gain);
        if (first_bad == no_index && !std::isfinite(s))
            first_bad = i - skip;
    }
    return first_bad;
}

struct Segment {
    std::size_t start = 0; // model-rate frame of its first own sample
    std::size_t frames = 0;
    std::size_t primer = 0; // frames of the stream before `start` at the head of each channel
    // Per channel: the primer and the segment's input, the input then replaced by the output.
    std::vector<std::vector<float>> samples;
    std::vector<std::vector<float>> keys; // per channel, the input the noise gate hears, when it is on
    std::vector<std::size_t> first_bad; // per channel
    std::vector<std::future<void>> done;
    bool holds_permit = false;
};

// The loader and the safe writer name what failed; these name the system's reason as well.
void check_readable_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(file_error(path, errno));
    struct stat st {};
    const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (directory)
        throw std::runtime_error(file_error(path, EISDIR));
}

void check_writable_directory(const std::string& path)
{
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (::access(parent.empty() ? "." : parent.c_str(), W_OK) != 0)
        throw std::runtime_error(file_error(path, errno));
}

std::string seconds_text(double seconds)
{
    std::ostringstream text;
    text.precision(seconds < 10 ? 2 : 1);
    text << std::fixed << seconds << " s";
    return text.str();
}

class JobRun {
  public:
    JobRun(const Job& job, const RenderOptions& options, JobEngine& engine, const std::string& label);
    ~JobRun();
    void run();
    std::string summary() const;
    long long clipped() const;

  private:
    long long output_frames() const;
    bool may_launch();
    void read_chunk();
    void end_of_input();
    long long model_frames() const;
    void write_resampled();
    void launch(std::size_t frames);
    void consume_front();
    void write_ready(bool last);

    const Job& job;
    const RenderOptions& options;
    JobEngine& engine;
    std::unique_ptr<InputAudio> input;
    nlohmann::json document;
    ModelSetup setup{};
    std::vector<std::unique_ptr<DSP>> instances; // one per channel when not segmented
    std::unique_ptr<RenderChain> chain;          // the amp chain, when its options ask for one
    bool segmented = false;
    std::size_t primer_frames = 0;
    int in_channels = 0;
    int channels = 0;
    double file_rate = 0;
    double model_rate = 0;
    bool resample_in = false;
    bool resample_out = false;
    int out_rate = 0;
    int format = 0;

    std::vector<std::unique_ptr<Resampler>> up, down;
    std::vector<std::vector<float>> pending; // model-rate input not yet in a segment
    std::vector<std::vector<float>> history; // the stream just before pending, for primers
    std::vector<std::vector<float>> ready;   // output-rate samples not yet written
    std::vector<Quantizer> quantizers;
    std::deque<std::unique_ptr<Segment>> flight;
    bool permit_in_hand = false;
    bool input_done = false;
    bool input_ended = false;     // read to its end; the resampler may still hold some of it
    bool resampler_holds = false; // the input resampler may give more before more is read
    std::size_t next_start = 0;
    long long input_frames = 0;
    long long consumed_frames = 0; // model-rate
    long long written_frames = 0;

    std::vector<float> read_buffer, channel_buffer, float_frames;
    std::vector<int> int_frames;
    std::unique_ptr<file_output::OutputFile> file;
    std::unique_ptr<file_output::StandardOutput> standard_output;
    std::unique_ptr<OutputAudio> audio;
};

JobRun::JobRun(const Job& the_job, const RenderOptions& the_options, JobEngine& the_engine, const std::string& label)
    : job(the_job), options(the_options), engine(the_engine)
{
    input = std::make_unique<InputAudio>(job.input);
    check_readable_file(job.model);
    std::unique_ptr<DSP> first;
    try {
        document = read_model_document(job.model); // read once: the instances all come from it
        first =
            load_model_from_json(document, [&](const std::string& line) { engine.report.line(label + ": " + line); });
    } catch (const std::exception& e) {
        throw std::runtime_error(model_file_failure(job.model, e));
    }
    file_rate = checked_input_rate(input->sample_rate(), job.input);
    model_rate = first->expected_sample_rate;
    resample_in = model_rate > 0 && std::fabs(file_rate - model_rate) > 0.5;
    resample_out = resample_in && !options.keep_model_rate;
    setup.stream.sample_rate = file_rate;
    setup.stream.size = options.size;
    setup.stream.target_loudness = options.target_loudness;
    const PreparedStream prepared = prepare_stream(*first, setup.stream);
    setup.scaled = options.normalize && prepared.has_loudness;
    setup.gain = setup.scaled ? prepared.gain : 1.0;
    segmented = engine.segment && !first->is_recurrent() && first->receptive_field() >= 1;
    primer_frames = segmented ? static_cast<std::size_t>(first->receptive_field() - 1) : 0;

    in_channels = input->channels();
    channels = options.mix ? 1 : in_channels;
    if (options.chain.active())
        chain = std::make_unique<RenderChain>(options.chain, prepared.sample_rate, channels, *first);
    if (!segmented) {
        instances.push_back(std::move(first));
        while (static_cast<int>(instances.size()) < channels)
            instances.push_back(fresh_instance(document, setup));
    }
    out_rate = static_cast<int>(std::lround(resample_in && !resample_out ? model_rate : file_rate));
    const OutputLayout layout = output_layout(
        job.output, output_format(job.output, options.format, options.bits, channels), channels, output_frames());
    format = layout.format;
    for (int c = 0; c < channels; ++c) {
        if (resample_in)
            up.push_back(std::make_unique<Resampler>(file_rate, model_rate));
        if (resample_out)
            down.push_back(std::make_unique<Resampler>(model_rate, file_rate));
        quantizers.emplace_back(format_bits(format), options.dither,
                                (static_cast<std::uint64_t>(job.position) << 16) + static_cast<std::uint64_t>(c));
    }
    pending.resize(static_cast<std::size_t>(channels));
    history.resize(static_cast<std::size_t>(channels));
    ready.resize(static_cast<std::size_t>(channels));

    std::error_code ignored;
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
        const std::lock_guard<std::mutex> hold(creating);
        file = std::make_unique<file_output::OutputFile>(job.output);
        fd = file->descriptor();
    }
    audio = std::make_unique<OutputAudio>(fd, job.output, layout, channels, out_rate);
    engine.report.job_started(job.position, label, input->frames());
}

JobRun::~JobRun()
{
    // A failed job still waits for its segments: they use its buffers.
    for (auto& segment : flight) {
        for (auto& done : segment->done)
            if (done.valid())
                done.wait();
        if (segment->holds_permit)
            engine.segments.give();
    }
    if (permit_in_hand)
        engine.segments.give();
    engine.report.job_ended(job.position);
}

// What the output will hold, as end_of_input() and write_ready() make it; negative when unknown.
long long JobRun::output_frames() const
{
    const long long frames = input->frames();
    if (frames < 0 || !input->length_known())
        return -1;
    if (resample_in && !resample_out)
        return std::llround(static_cast<double>(frames) * model_rate / file_rate);
    return frames;
}

bool JobRun::may_launch()
{
    if (!segmented)
        return flight.empty();
    if (!permit_in_hand) {
        if (flight.empty()) {
            engine.segments.take(); // holding none, so others can always finish theirs
            permit_in_hand = true;
        } else {
            permit_in_hand = engine.segments.try_take();
        }
    }
    return permit_in_hand;
}

void JobRun::run()
{
    // Reading runs ahead while segments are rendered; it waits only for a segment's turn to launch.
    for (;;) {
        for (;;) {
            if (!input_done && pending[0].size() < segment_frames) {
                read_chunk();
                continue;
            }
            if (pending[0].empty() || !may_launch())
                break;
            launch(std::min(segment_frames, pending[0].size()));
        }
        if (flight.empty())
            break;
        consume_front();
    }
    if (permit_in_hand) {
        engine.segments.give();
        permit_in_hand = false;
    }
    for (int c = 0; c < channels && resample_out; ++c)
        down[c]->end(input_frames); // back at the file's rate, as many frames as the input
    write_resampled();
    write_ready(true);
    audio->close();
    if (file)
        file->commit();
    if (standard_output)
        standard_output->commit();
}

void JobRun::read_chunk()
{
    // The resampler gives at most a segment at a time, whatever the ratio: what it holds comes first.
    if (resampler_holds) {
        resampler_holds = false;
        for (int c = 0; c < channels; ++c) {
            const std::size_t before = pending[c].size();
            resampler_holds = up[c]->pull(pending[c], segment_frames) || resampler_holds;
            if (chain)
                chain->gain_input(pending[c].data() + before, pending[c].size() - before);
        }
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
    for (std::size_t i = 0; i < samples; ++i)
        if (!std::isfinite(read_buffer[i]))
            throw std::runtime_error("Error: input sample " +
                                     std::to_string(static_cast<std::size_t>(input_frames) * in_channels + i) +
                                     " (from 0) is not finite");
    channel_buffer.resize(frames);
    for (int c = 0; c < channels; ++c) {
        for (std::size_t f = 0; f < frames; ++f) {
            const float* frame = &read_buffer[f * static_cast<std::size_t>(in_channels)];
            if (options.mix) {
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
        if (chain)
            chain->gain_input(pending[c].data() + before, pending[c].size() - before);
    }
    resampler_holds = resample_in;
    input_frames += static_cast<long long>(frames);
}

// Model-rate sample n lies at file-rate time n * file/model rate: the stream holds as many
// samples as that time spans, whatever the resampler's flush gave (it stops there).
long long JobRun::model_frames() const
{
    return std::llround(static_cast<double>(input_frames) * model_rate / file_rate);
}

void JobRun::end_of_input()
{
    input_done = true;
    if (!resample_in)
        return;
    const auto expected = static_cast<std::size_t>(model_frames());
    for (int c = 0; c < channels; ++c)
        pending[c].resize(expected > next_start ? expected - next_start : 0, 0.0f);
}

void JobRun::launch(std::size_t frames)
{
    auto segment = std::make_unique<Segment>();
    segment->start = next_start;
    segment->frames = frames;
    // Primers start on a block boundary, so that every block is the one a single instance runs.
    const std::size_t primer_start =
        next_start > primer_frames ? (next_start - primer_frames) / block_size * block_size : 0;
    segment->primer = segmented ? next_start - primer_start : 0;
    segment->samples.resize(static_cast<std::size_t>(channels));
    segment->first_bad.assign(static_cast<std::size_t>(channels), no_index);
    const std::size_t keep = segmented ? primer_frames + block_size : 0;
    for (int c = 0; c < channels; ++c) {
        std::vector<float>& in = segment->samples[c];
        in.assign(history[c].end() - static_cast<std::ptrdiff_t>(segment->primer), history[c].end());
        in.insert(in.end(), pending[c].begin(), pending[c].begin() + static_cast<std::ptrdiff_t>(frames));
        if (chain && chain->gating())
            segment->keys.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(segment->primer), in.end());
        pending[c].erase(pending[c].begin(), pending[c].begin() + static_cast<std::ptrdiff_t>(frames));
        history[c].insert(history[c].end(), in.begin() + static_cast<std::ptrdiff_t>(segment->primer), in.end());
        if (history[c].size() > keep)
            history[c].erase(history[c].begin(), history[c].end() - static_cast<std::ptrdiff_t>(keep));
    }
    Segment* s = segment.get();
    for (int c = 0; c < channels; ++c) {
        if (segmented) {
            segment->done.push_back(engine.pool.submit([this, s, c] {
                const std::unique_ptr<DSP> model = fresh_instance(document, setup);
                s->first_bad[c] = run_model(*model, s->samples[c], s->primer, setup);
            }));
        } else {
            DSP* model = instances[c].get();
            segment->done.push_back(engine.pool.submit(
                [this, s, c, model] { s->first_bad[c] = run_model(*model, s->samples[c], 0, setup); }));
        }
    }
    segment->holds_permit = permit_in_hand;
    permit_in_hand = false;
    next_start += frames;
    flight.push_back(std::move(segment));
}

void JobRun::consume_front()
{
    Segment& s = *flight.front();
    for (auto& done : s.done)
        done.get();
    const std::size_t bad = *std::min_element(s.first_bad.begin(), s.first_bad.end());
    if (bad != no_index)
        throw std::runtime_error("Error: output sample " + std::to_string(s.start + bad) + " (from 0) is not finite");
    for (int c = 0; c < channels; ++c) {
        if (chain) // in order, one segment after the other: the chain's stages carry state
            chain->after_model(c, s.keys.empty() ? nullptr : s.keys[c].data(), s.samples[c].data() + s.primer,
                               s.frames);
        if (resample_out)
            down[c]->feed(s.samples[c].data() + s.primer, s.frames);
        else
            ready[c].insert(ready[c].end(), s.samples[c].begin() + static_cast<std::ptrdiff_t>(s.primer),
                            s.samples[c].end());
    }
    consumed_frames += static_cast<long long>(s.frames);
    if (s.holds_permit)
        engine.segments.give();
    flight.pop_front();
    write_resampled();
    write_ready(false);
    const double file_per_model = resample_in ? file_rate / model_rate : 1.0;
    engine.report.job_advanced(job.position, static_cast<long long>(double(consumed_frames) * file_per_model));
}

// The output resampler gives at most a segment at a time, each written before the next.
void JobRun::write_resampled()
{
    for (bool more = resample_out; more;) {
        more = false;
        for (int c = 0; c < channels; ++c)
            more = down[c]->pull(ready[c], segment_frames) || more;
        write_ready(false);
    }
}

void JobRun::write_ready(bool last)
{
    std::size_t frames = ready[0].size();
    if (last && resample_out) {
        // Back at the file's rate, the output holds exactly as many frames as the input.
        const auto left = static_cast<std::size_t>(std::max(0LL, input_frames - written_frames));
        for (auto& channel : ready)
            channel.resize(left, 0.0f);
        frames = left;
    }
    if (frames == 0)
        return;
    const auto width = static_cast<std::size_t>(channels);
    if (format_bits(format) == float_bits) {
        float_frames.resize(frames * width);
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

long long JobRun::clipped() const
{
    long long total = 0;
    for (const Quantizer& q : quantizers)
        total += q.clipped();
    return total;
}

std::string JobRun::summary() const
{
    const int bits = format_bits(format);
    return "wrote " + job.output + " (" + std::to_string(written_frames) + " frames, " + std::to_string(channels) +
           (channels == 1 ? " channel, " : " channels, ") + std::to_string(out_rate) + " Hz, " +
           (bits == float_bits ? std::string("float") : std::to_string(bits) + "-bit") + ")";
}

// Library messages may end in a newline or span lines: each becomes a line of its own.
void report_lines(Reporter& report, const std::string& label, const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            report.line(label + ": " + line);
}

} // namespace

std::string job_label(const Job& job)
{
    return job.input + " (" + job.model + ")";
}

void check_model(const std::string& path)
{
    check_readable_file(path);
    try {
        load_model(path, [](const std::string&) {});
    } catch (const std::exception& e) {
        throw std::runtime_error(model_file_failure(path, e));
    }
}

bool run_job(const Job& job, const RenderOptions& options, JobEngine& engine)
{
    const std::string label = job_label(job);
    const auto start = std::chrono::steady_clock::now();
    try {
        std::string summary;
        long long clipped = 0;
        {
            JobRun run(job, options, engine, label);
            run.run();
            summary = run.summary();
            clipped = run.clipped();
        } // its progress bar is gone before its summary appears
        if (clipped > 0)
            engine.report.line(label + ": warning: " + std::to_string(clipped) + " samples clipped");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        engine.report.line(label + ": " + summary + " in " + seconds_text(took));
        return true;
    } catch (const std::exception& e) {
        report_lines(engine.report, label, e.what());
        return false;
    }
}

} // namespace ryk::tool
