/*
 * Plans a batch of renders: which model runs on which input, and where each result goes. plan_jobs
 * pairs the arguments, expands the output pattern for each pair, checks the whole batch for
 * conflicts and then keeps the part that parse_shard's result selects. create_output_folders is
 * the step here that changes the disk, and it works on the list plan_jobs returns. Paths are
 * compared by a resolved identity rather than by spelling.
 */
#include "tool/render/job_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include "tool/command.h"
#include "tool/messages.h"

namespace ryk::tool {
namespace {

namespace fs = std::filesystem;

std::string stem(const std::string& path)
{
    // Gives {input} a usable value for standard input, which has no file name.
    if (path == "-")
        return "stdin";
    return fs::path(path).stem().string();
}

// The input's folder as given ("." for none), so that "{dir}/x" stays beside the input.
std::string folder(const std::string& path)
{
    const std::string parent = path == "-" ? "" : fs::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

// Without its dot: "{input}.{ext}" keeps the input's name and format.
std::string extension(const std::string& path)
{
    const std::string ext = path == "-" ? "" : fs::path(path).extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

std::string expand(const std::string& pattern, const std::string& model, const std::string& input,
                   const std::string& size)
{
    const std::pair<const char*, std::string> fields[] = {{"{input}", stem(input)},
                                                          {"{model}", stem(model)},
                                                          {"{size}", size},
                                                          {"{dir}", folder(input)},
                                                          {"{ext}", extension(input)}};
    std::string out;
    // One pass, left to right: substituted text is not scanned again, so an input named "{x}.wav"
    // is harmless. "{dir}/{input}-{model}.wav" with in/a.flac and m/b.bin gives "in/a-b.wav".
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '{') {
            out += pattern[i++];
            continue;
        }
        const std::size_t close = pattern.find('}', i);
        // Without a closing brace the field is the rest of the pattern, which matches no known
        // name and is reported below. So an opening brace cannot stand for itself.
        const std::string field = pattern.substr(i, close == std::string::npos ? std::string::npos : close - i + 1);
        const auto known =
            std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) { return field == f.first; });
        if (known == std::end(fields))
            throw UsageError("-o " + pattern + ": unknown field " + field +
                             " (known: {input}, {model}, {size}, {dir}, {ext})");
        out += known->second;
        i += field.size();
    }
    return out;
}

// One spelling per file, so that "a.wav" and "./a.wav" are found to be the same.
std::string identity(const std::string& path)
{
    std::error_code ignored;
    // weakly_canonical resolves the part that exists and accepts a missing tail, as outputs often
    // do not exist yet. If it fails, the path is empty and the spelling given is used instead.
    const fs::path canonical = fs::weakly_canonical(fs::absolute(path), ignored);
    return canonical.empty() ? path : canonical.string();
}

std::size_t parse_count(const std::string& text)
{
    // strtoull would accept leading spaces, signs and trailing text, so anything but digits is
    // turned away first. 0 serves as the failure value, which works because parse_shard refuses 0
    // anyway.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    // strtoull reports overflow through errno alone and does not reset it on success.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 ? static_cast<std::size_t>(value) : 0;
}

bool names(const std::string& pattern, const char* field)
{
    return pattern.find(field) != std::string::npos;
}

// What tells two jobs' outputs apart: the fields the pattern lacks, or, when the names they stand
// for are the same, what differs beyond them.
std::string collision_advice(const std::string& pattern, const Job& a, const Job& b)
{
    if (!names(pattern, "{input}") || !names(pattern, "{model}"))
        return "put {input} and {model} in -o";
    // The order of these tests matters: x/a.wav and y/a.wav lead to {dir}, while x/a.wav and
    // x/a.flac share a folder and lead to {ext}.
    if (a.input != b.input && !names(pattern, "{dir}") && folder(a.input) != folder(b.input))
        return "the inputs share the name " + stem(a.input) + ": put {dir} in -o";
    if (a.input != b.input && !names(pattern, "{ext}") && extension(a.input) != extension(b.input))
        return "the inputs share the name " + stem(a.input) + ": put {ext} in -o";
    if (a.input != b.input)
        return "the inputs share the name " + stem(a.input) + ": rename one";
    // The inputs are equal here, and pairs are unique, so the models must differ.
    return "the models share the name " + stem(a.model) + ": rename one";
}

} // namespace

Shard parse_shard(const std::string& text)
{
    const std::size_t slash = text.find('/');
    Shard shard;
    if (slash != std::string::npos) {
        shard.index = parse_count(text.substr(0, slash));
        shard.count = parse_count(text.substr(slash + 1));
    }
    // An index of at least 1 that is no larger than the count also proves the count nonzero, which
    // the modulo in plan_jobs relies on.
    if (slash == std::string::npos || shard.index < 1 || shard.index > shard.count)
        throw UsageError("--shard " + text + ": expected I/N with 1 <= I <= N");
    return shard;
}

std::vector<Job> plan_jobs(const std::vector<std::string>& models, const std::vector<std::string>& inputs,
                           const std::string& pattern, const std::string& size, Shard shard)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& m : models)
        for (const std::string& i : inputs)
            pairs.emplace_back(m, i);
    // Sorting makes positions independent of the argument order, so separate runs over the same
    // arguments agree on the shards. std::unique drops just adjacent duplicates, so it needs the
    // sort.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    std::vector<Job> all;
    // Positions are fixed before the shard is taken, so a job keeps its number however the batch
    // is split.
    for (std::size_t k = 0; k < pairs.size(); ++k)
        all.push_back({pairs[k].first, pairs[k].second, expand(pattern, pairs[k].first, pairs[k].second, size), k + 1});

    const bool standard_stream =
        std::any_of(all.begin(), all.end(), [](const Job& j) { return j.input == "-" || j.output == "-"; });
    if (standard_stream && all.size() > 1)
        throw UsageError("'-' (standard input or output) needs a single job; this batch has " +
                         std::to_string(all.size()));

    // emplace keeps the first entry, so a file given as both model and input is described as a
    // model.
    std::map<std::string, std::string> used; // file identity -> what it is
    for (const std::string& m : models)
        used.emplace(identity(m), "model " + m);
    for (const std::string& i : inputs)
        if (i != "-")
            used.emplace(identity(i), "input " + i);
    // The pointers refer to elements of all, which must not grow or be reordered from here on.
    std::map<std::string, const Job*> written;
    for (const Job& job : all) {
        if (job.output == "-")
            continue;
        std::error_code ignored;
        if (fs::is_directory(job.output, ignored))
            throw UsageError(job.output + ": is a folder; -o names a file, such as " + job.output +
                             "/{input}-{model}.wav");
        // Jobs of other shards are checked too, so every shard of a conflicting batch refuses to
        // run instead of one overwriting another's file.
        const std::string id = identity(job.output);
        const auto other = used.find(id);
        if (other != used.end())
            throw UsageError(job.output + ": the output would replace the " + other->second);
        const auto [earlier, fresh] = written.emplace(id, &job);
        if (!fresh)
            throw UsageError(job.output + ": written by two jobs (" + earlier->second->input + " with " +
                             earlier->second->model + ", and " + job.input + " with " + job.model + "); " +
                             collision_advice(pattern, *earlier->second, job));
    }

    std::vector<Job> mine;
    // Shard 2/3 of 7 jobs keeps positions 2 and 5: (2 - 1) % 3 and (5 - 1) % 3 are both 1.
    for (const Job& job : all)
        if ((job.position - 1) % shard.count == shard.index - 1)
            mine.push_back(job);
    return mine;
}

void create_output_folders(const std::vector<Job>& jobs)
{
    for (const Job& job : jobs) {
        if (job.output == "-")
            continue;
        const fs::path parent = fs::path(job.output).parent_path();
        std::error_code error;
        // An empty parent means the current folder. create_directories also returns false when
        // there was nothing left to create, so a false result is a failure just when error is set.
        if (!parent.empty() && !fs::is_directory(parent, error) && !fs::create_directories(parent, error) && error)
            throw std::runtime_error(file_error(parent.string(), error.value()));
    }
}

} // namespace ryk::tool
