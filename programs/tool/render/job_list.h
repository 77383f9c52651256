// The batch: every (model, input) pair of the command line, sorted by (model argument, input
// argument) as byte strings with duplicates removed and numbered from 1; a shard I/N keeps the
// positions I, I+N, ... Every check that concerns the whole batch (two jobs writing one file, an
// output that would replace an input or a model, "-" in a batch) is made here, before any job runs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ryk::tool {

struct Job {
    std::string model;
    std::string input;
    std::string output;
    std::size_t position; // in the whole batch, from 1: seeds the job's dither
};

struct Shard {
    std::size_t index = 1;
    std::size_t count = 1;
};

// "I/N" with 1 <= I <= N; throws UsageError otherwise.
Shard parse_shard(const std::string& text);

inline const char* const default_output_pattern = "{input}-{model}.wav";

// `size` fills {size}; {dir} and {ext} are the input's folder ("." for none) and extension (without
// its dot). Returns the shard's jobs; throws UsageError for an unknown field or a
// conflict anywhere in the batch.
std::vector<Job> plan_jobs(const std::vector<std::string>& models, const std::vector<std::string>& inputs,
                           const std::string& pattern, const std::string& size, Shard shard);

// Makes the folders the outputs name (mode 0777 less the umask), before the first job, so that a
// pattern such as "out/{model}/{input}.flac" needs no preparation. Throws "<folder>: <reason>".
void create_output_folders(const std::vector<Job>& jobs);

} // namespace ryk::tool
