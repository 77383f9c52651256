// One job: an input file through one model to one output file, streamed in pieces so that memory
// does not grow with the file's length. Per channel: read, resample to the model's rate, run the
// model in blocks of 64 frames as `render` does, scale for loudness, resample back, quantise,
// write. When the model is not recurrent, the model-rate stream is cut into segments that fresh
// instances render on the pool's threads, each primed with the receptive field before it; blocks
// keep their places in the stream, so the samples are those of a single instance. The pieces:
// job_source (reading), job_segments (the model), job_sink (writing).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ryk/document.h>
#include <ryk/loudness.h>

#include "tool/render/chain_run.h"
#include "tool/render/job_list.h"
#include "tool/render/progress.h"
#include "tool/render/thread_pool.h"

namespace ryk::tool {

// The most model-rate frames a segment holds, and a read or a resampler gives at a time. Long enough
// that building and priming a fresh instance (about 10 ms for a standard WaveNet) costs little beside
// rendering it, short enough to spread an hour over many cores.
inline constexpr std::size_t segment_frames = std::size_t{1} << 18;

struct RenderOptions {
    bool mix = false;
    bool keep_model_rate = false;
    int bits = -1; // -1: the format's default; float_bits for float
    bool dither = true;
    bool normalize = true;
    double target_loudness = default_target_loudness;
    std::optional<double> size; // already within 0..1
    bool no_clobber = false;
    std::string format; // a --format name, or empty for the output's extension
    ChainOptions chain;
};

// The model files of a batch, each read and loaded once before any job: every instance of a job
// is built from its model's document, so no file is read twice (a pipe gives its bytes only once),
// and a document is let go when the last job of its model takes it.
class ModelDocuments {
  public:
    // Reads and loads `path` as a job would, its messages left to the jobs, and keeps its document;
    // throws "<path>: <reason>".
    void check(const std::string& path);
    // Keeps each document for the jobs that will run with it, and lets go of the others.
    void keep_for(const std::vector<Job>& jobs);
    // The model's cost per sample (its multiply-adds), for the progress bars.
    std::map<std::string, double> costs() const;
    // For a job of a checked model: its document, and one job fewer that will ask for it.
    Document take(const std::string& path);

  private:
    struct Entry {
        Document document;
        double cost;
        int jobs;
    };
    mutable std::mutex lock;
    std::map<std::string, Entry> entries;
};

// What the jobs of a batch share: the threads that run the model, permits bounding the segments
// held in memory, where messages go, and the models' documents.
struct JobEngine {
    ThreadPool& pool;
    Permits& segments;
    bool segment; // false: every job runs on one thread, as with --jobs 1
    Reporter& report;
    ModelDocuments& models;
};

// "<input> (<model>)": what a job's lines begin with.
std::string job_label(const Job& job);

// Runs the job and reports it (a summary line, or the failure naming the file and the reason);
// returns whether it succeeded. Its output appears whole or not at all.
bool run_job(const Job& job, const RenderOptions& options, JobEngine& engine);

} // namespace ryk::tool
