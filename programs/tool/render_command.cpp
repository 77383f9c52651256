// `ryk render`: every model over every input, as a batch of jobs run side by side on a pool of
// threads. Usage errors of the whole batch are found before any job starts; a failing job is
// reported and the others still complete.
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "tool/command.h"
#include "tool/messages.h"
#include "tool/render/audio_file.h"
#include "tool/render/job_list.h"
#include "tool/render/job_run.h"

namespace ryk::tool {
namespace {

struct RenderArguments {
    std::vector<std::string> models;
    std::vector<std::string> inputs;
    std::string pattern = default_output_pattern;
    bool mix = false;
    std::string rate = "input";
    std::string bits;
    std::string dither = "tpdf";
    double target_loudness = default_target_loudness;
    bool no_normalize = false;
    std::optional<double> size;
    bool no_clobber = false;
    bool skip_existing = false;
    std::string format;
    unsigned jobs = 0;
    std::string shard;
    ChainOptions chain;
};

std::string number_text(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Each model is read and checked once, before any job: one that cannot be loaded is reported once
// and its jobs are not run. Returns the jobs left; `failed` tells whether any model failed.
std::vector<Job> jobs_with_good_models(const std::vector<Job>& jobs, ModelDocuments& models, bool& failed)
{
    std::set<std::string> bad;
    std::set<std::string> checked;
    for (const Job& job : jobs) {
        if (!checked.insert(job.model).second)
            continue;
        try {
            models.check(job.model);
        } catch (const std::exception& e) {
            error_line(e.what());
            bad.insert(job.model);
            failed = true;
        }
    }
    std::vector<Job> left;
    for (const Job& job : jobs)
        if (bad.count(job.model) == 0)
            left.push_back(job);
    return left;
}

// A job whose output exists is reported as skipped, so that an interrupted batch resumes.
std::vector<Job> jobs_to_write(const std::vector<Job>& jobs)
{
    std::vector<Job> left;
    for (const Job& job : jobs) {
        std::error_code ignored;
        if (job.output != "-" && std::filesystem::exists(job.output, ignored))
            error_line(job_label(job) + ": skipped: " + job.output + " exists");
        else
            left.push_back(job);
    }
    return left;
}

int run_render(const RenderArguments& args)
{
    if (args.size && std::isnan(*args.size))
        throw UsageError("--size nan: expected a number from 0 to 1");
    if (!std::isfinite(args.target_loudness))
        throw UsageError("--target-loudness " + number_text(args.target_loudness) + ": expected a level in dB");
    RenderOptions options;
    options.mix = args.mix;
    options.keep_model_rate = args.rate == "model";
    options.bits = args.bits.empty() ? -1 : args.bits == "float" ? float_bits : std::stoi(args.bits);
    options.dither = args.dither != "none";
    options.normalize = !args.no_normalize;
    options.target_loudness = args.target_loudness;
    options.no_clobber = args.no_clobber;
    options.format = args.format;
    options.chain = args.chain;
    std::string size_text = "1";
    if (args.size) {
        const double size = std::clamp(*args.size, 0.0, 1.0);
        if (size != *args.size)
            error_line("ryk render: warning: --size " + number_text(*args.size) + " is outside 0..1; using " +
                       number_text(size));
        options.size = size;
        size_text = number_text(size);
    }
    const Shard shard = args.shard.empty() ? Shard{} : parse_shard(args.shard);
    const std::vector<Job> planned = plan_jobs(args.models, args.inputs, args.pattern, size_text, shard);
    for (const Job& job : planned)
        output_format(job.output, options.format, options.bits, 1);
    std::atomic<bool> failed{false};
    bool bad_model = false;
    ModelDocuments models;
    std::vector<Job> jobs = jobs_with_good_models(planned, models, bad_model);
    failed = bad_model;
    if (args.skip_existing)
        jobs = jobs_to_write(jobs);
    models.keep_for(jobs);
    create_output_folders(jobs);

#if defined(__GLIBC__)
    // Every segment builds and drops an instance whose buffers run to megabytes. Kept in the heap
    // rather than handed back to the system, they are reused without a page fault per page: this
    // makes an instance three times as fast to build.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_ARENA_MAX, 2); // as many as loads run at once: what one leaves, the next reuses
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
    const unsigned threads = args.jobs > 0 ? args.jobs : available_cpus();
    if (jobs.empty())
        return failed ? 1 : 0;
    Reporter report(isatty(STDERR_FILENO) == 1, jobs, models.costs());
    ThreadPool pool(static_cast<int>(threads));
    // A segment per thread at work and a little reading ahead: memory stays flat with the length.
    Permits segments(static_cast<int>(threads + 2));
    JobEngine engine{pool, segments, threads > 1, report, models};
    std::atomic<std::size_t> next{0};
    run_on_threads(static_cast<unsigned>(std::min<std::size_t>(threads, jobs.size())), [&] {
        for (std::size_t k = next++; k < jobs.size(); k = next++)
            if (!run_job(jobs[k], options, engine))
                failed = true;
    });
    return failed ? 1 : 0;
}

} // namespace

Runner add_render_command(CLI::App& app)
{
    CLI::App* render = app.add_subcommand("render", "Renders audio files through models");
    auto args = std::make_shared<RenderArguments>();
    render->add_option("-m,--model", args->models, "A model file; repeat for more (each renders every input)")
        ->required()
        ->allow_extra_args(false); // one file per -m, so that inputs may follow

    render->add_option("INPUT", args->inputs, "Audio files in any format libsndfile reads; '-' is standard input")
        ->required();
    render
        ->add_option("-o,--output", args->pattern,
                     "Output path, its format from the extension; {input}, {model} and {size} stand for the "
                     "input's and model's stems and the size, {dir} and {ext} for the input's folder and "
                     "extension; missing folders are made; '-' is standard output")
        ->default_str(default_output_pattern);
    render
        ->add_option("--format", args->format,
                     "Output format whatever -o's extension says (default: the extension's; WAV for a path "
                     "without a known one, such as /dev/null)")
        ->check(CLI::IsMember(output_format_names()));
    render->add_flag("--mix", args->mix, "Sum the channels to one before the model; the output is mono");
    render
        ->add_option("--rate", args->rate,
                     "The output's rate when it differs from the model's: the input's (resampled back) or the "
                     "model's")
        ->check(CLI::IsMember({"input", "model"}))
        ->default_str("input");
    render->add_option("--bits", args->bits, "Output depth (default: float where the format holds it, otherwise 24)")
        ->check(CLI::IsMember({"16", "24", "32", "float"}));
    render->add_option("--dither", args->dither, "Dither for integer outputs: TPDF of +-1 LSB, or none")
        ->check(CLI::IsMember({"tpdf", "none"}))
        ->default_str("tpdf");
    CLI::Option* target = render
                              ->add_option("--target-loudness", args->target_loudness,
                                           "Level (dB) a model that knows its loudness is brought to")
                              ->default_str(number_text(default_target_loudness));
    render->add_flag("--no-normalize", args->no_normalize, "Leave every model at its raw level")->excludes(target);
    render->add_option("--size", args->size, "Size of a slimmable model or container, 0 (cheapest) to 1 (full)");
    CLI::Option* no_clobber =
        render->add_flag("--no-clobber", args->no_clobber, "Fail a job whose output exists instead of replacing it");
    render
        ->add_flag("--skip-existing", args->skip_existing,
                   "Skip a job whose output exists (reported as skipped): an interrupted batch resumes")
        ->excludes(no_clobber);
    render->add_option("-j,--jobs", args->jobs, "Threads to run on (default: the CPUs this process may run on)")
        ->check(CLI::Validator(
            [](const std::string& text) {
                return text.find_first_not_of('0') == std::string::npos ? "0 threads: give 1 or more" : std::string();
            },
            "N>=1"));
    render->add_option("--shard", args->shard,
                       "Run only jobs I, I+N, I+2N, ... of the batch sorted by (model, input), for splitting it "
                       "across machines");
    add_chain_options(*render, args->chain);
    return [args] { return run_render(*args); };
}

} // namespace ryk::tool
