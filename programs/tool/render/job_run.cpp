/*
 * Turns one job into an output file and keeps the model documents that a batch of jobs shares.
 * run_job builds a JobRun, whose constructor opens the input, loads the model and wires source,
 * segments and sink together; its run loop then moves frames from source to segments to sink.
 * ModelDocuments is used in order: check for a model file, keep_for to count the jobs, then take
 * once per job, with one mutex guarding the map. Failures travel as exceptions up to run_job,
 * which turns them into report lines and a false result.
 */
#include "tool/render/job_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <ryk/describe.h>
#include <ryk/dsp.h>
#include <ryk/float_stream.h>
#include <ryk/load.h>

#include "tool/messages.h"
#include "tool/render/audio_file.h"
#include "tool/render/job_segments.h"
#include "tool/render/job_sink.h"
#include "tool/render/job_source.h"

namespace ryk::tool {
namespace {

// The loader and the safe writer name what failed; these name the system's reason as well.
void check_readable_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(file_error(path, errno));
    struct stat st {};
    // Opening a directory read-only succeeds on POSIX systems, so it takes fstat to tell it from a
    // file.
    const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (directory)
        throw std::runtime_error(file_error(path, EISDIR));
}

// With std::fixed the precision counts decimals: 3.14159 gives "3.14 s" and 12.34 gives "12.3 s".
std::string seconds_text(double seconds)
{
    std::ostringstream text;
    text.precision(seconds < 10 ? 2 : 1);
    text << std::fixed << seconds << " s";
    return text.str();
}

// One job's run: the model loaded once and prepared, then reading runs ahead of the segments,
// whose outputs the sink writes in order.
class JobRun {
  public:
    JobRun(const Job& job, const RenderOptions& options, JobEngine& engine, const std::string& label);
    ~JobRun();
    void run();
    std::string summary() const { return sink->summary(); }
    long long clipped() const { return sink->clipped(); }

  private:
    long long output_frames(const InputAudio& input) const;

    const Job& job;
    JobEngine& engine;
    double file_rate = 0;
    double model_rate = 0;
    bool resample_in = false;
    bool resample_out = false;
    long long consumed_frames = 0;      // model-rate
    // Declared before segments and source, which hold raw pointers to it, so that it is destroyed
    // after them.
    std::unique_ptr<RenderChain> chain; // the amp chain, when its options ask for one
    std::unique_ptr<JobSegments> segments;
    std::unique_ptr<JobSource> source;
    std::unique_ptr<JobSink> sink;
};

JobRun::JobRun(const Job& the_job, const RenderOptions& options, JobEngine& the_engine, const std::string& label)
    : job(the_job), engine(the_engine)
{
    auto input = std::make_unique<InputAudio>(job.input);
    Document document = engine.models.take(job.model);
    std::unique_ptr<DSP> first;
    try {
        first = load_model(document, [&](const std::string& line) { engine.report.line(label + ": " + line); });
    } catch (const std::exception& e) {
        throw std::runtime_error(model_file_failure(job.model, e));
    }
    file_rate = checked_input_rate(input->sample_rate(), job.input);
    model_rate = first->expected_sample_rate();
    // Rates within 0.5 Hz count as equal, and a model rate of zero or less turns resampling off. A
    // 44100 Hz file with a 48000 Hz model is resampled.
    resample_in = model_rate > 0 && std::fabs(file_rate - model_rate) > 0.5;
    resample_out = resample_in && !options.keep_model_rate;
    ModelSetup setup{};
    setup.stream.sample_rate = file_rate;
    setup.stream.size = options.size;
    setup.stream.target_loudness = options.target_loudness;
    const PreparedStream prepared = prepare_stream(*first, setup.stream);
    // Without a loudness from the model there is nothing to normalize by, so the gain stays 1.0.
    setup.scaled = options.normalize && prepared.has_loudness;
    setup.gain = setup.scaled ? prepared.gain : 1.0;

    const int channels = options.mix ? 1 : input->channels();
    if (options.chain.active())
        chain = make_render_chain(options.chain, prepared.sample_rate, channels, *first);
    segments =
        std::make_unique<JobSegments>(engine, std::move(document), setup, std::move(first), channels, chain.get());
    // The model's rate is the output's only when the stream is resampled on the way in and not
    // back.
    const int out_rate = static_cast<int>(std::lround(resample_in && !resample_out ? model_rate : file_rate));
    const OutputLayout layout = output_layout(
        job.output, output_format(job.output, options.format, options.bits, channels), channels, output_frames(*input));
    // Taken now because the next statement moves the input into the source; output_frames above
    // needs it for the same reason.
    const long long input_length = input->frames();
    source = std::make_unique<JobSource>(std::move(input), channels, options.mix, file_rate, model_rate, resample_in,
                                         chain.get());
    sink = std::make_unique<JobSink>(job, options, layout, channels, out_rate, model_rate, file_rate, resample_out);
    // Comes last: if anything above throws, the destructor does not run, so no end is reported for
    // a job that never started.
    engine.report.job_started(job.position, label, input_length);
}

JobRun::~JobRun()
{
    segments.reset(); // waits for those in flight
    engine.report.job_ended(job.position);
}

// What the output will hold, as the source and the sink make it; negative when unknown.
long long JobRun::output_frames(const InputAudio& input) const
{
    const long long frames = input.frames();
    if (frames < 0 || !input.length_known())
        return -1;
    // Ten seconds at 44100 Hz, 441000 frames, become 480000 when kept at a model rate of 48000.
    if (resample_in && !resample_out)
        return std::llround(static_cast<double>(frames) * model_rate / file_rate);
    return frames;
}

void JobRun::run()
{
    // Reading runs ahead while segments are rendered; it waits only for a segment's turn to launch.
    for (;;) {
        // Fills the source up to a whole segment, or to the end of the input, before launching, so
        // that only the last segment can be short.
        for (;;) {
            const std::size_t waiting = source->waiting(0).size();
            if (!source->done() && waiting < segment_frames) {
                source->read();
                continue;
            }
            if (waiting == 0 || !segments->may_launch())
                break;
            segments->launch(*source, std::min(segment_frames, waiting));
        }
        // With nothing in flight may_launch returns true, so the inner loop can only have stopped
        // because the source is done and drained: the job is complete.
        if (segments->idle())
            break;
        consumed_frames += static_cast<long long>(segments->consume_front(*sink));
        // Progress is counted in file-rate frames, like the length given to job_started: 262144
        // model frames at 48000 Hz stand for 240844 frames of a 44100 Hz file.
        const double file_per_model = resample_in ? file_rate / model_rate : 1.0;
        engine.report.job_advanced(job.position, static_cast<long long>(double(consumed_frames) * file_per_model));
    }
    segments->release();
    sink->finish(source->frames_read());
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

void ModelDocuments::check(const std::string& path)
{
    check_readable_file(path);
    // The cost is a placeholder, replaced below unless an exception discards the entry; the job
    // count stays 0 until keep_for sets it.
    Entry entry{Document{}, -1.0, 0};
    try {
        entry.document = read_model_document(path);
        const std::unique_ptr<DSP> model = load_model(entry.document, [](const std::string&) {});
        entry.cost = nlohmann::json::parse(describe(*model).text())["multiply_adds_per_sample"].get<double>();
    } catch (const std::exception& e) {
        throw std::runtime_error(model_file_failure(path, e));
    }
    // Reading and loading are slow, so the lock is held only to store the result. A path checked
    // twice keeps the later entry.
    const std::lock_guard<std::mutex> hold(lock);
    entries[path] = std::move(entry);
}

// Counts afresh on every call: with A, B and C checked and jobs for A, A and B, A gets 2, B gets 1
// and C is dropped. A job whose model was not checked is passed over here and fails in take.
void ModelDocuments::keep_for(const std::vector<Job>& jobs)
{
    const std::lock_guard<std::mutex> hold(lock);
    for (auto& [path, entry] : entries)
        entry.jobs = 0;
    for (const Job& job : jobs)
        if (const auto found = entries.find(job.model); found != entries.end())
            ++found->second.jobs;
    for (auto at = entries.begin(); at != entries.end();)
        at = at->second.jobs == 0 ? entries.erase(at) : std::next(at);
}

std::map<std::string, double> ModelDocuments::costs() const
{
    const std::lock_guard<std::mutex> hold(lock);
    std::map<std::string, double> result;
    for (const auto& [path, entry] : entries)
        result[path] = entry.cost;
    return result;
}

Document ModelDocuments::take(const std::string& path)
{
    const std::lock_guard<std::mutex> hold(lock);
    const auto found = entries.find(path);
    if (found == entries.end())
        throw std::logic_error("ryk render: a job's model was not checked: " + path);
    // Copied before the erase below, which would destroy it with its entry.
    Document document = found->second.document;
    if (--found->second.jobs <= 0)
        entries.erase(found);
    return document;
}

bool run_job(const Job& job, const RenderOptions& options, JobEngine& engine)
{
    const std::string label = job_label(job);
    const auto start = std::chrono::steady_clock::now();
    try {
        std::string summary;
        long long clipped = 0;
        {
            // Unwinding destroys the run before the handler below executes, so a failed job has
            // also waited for its segments by the time its messages appear.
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
