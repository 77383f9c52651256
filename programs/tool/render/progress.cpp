/*
 * Keeps a block of bars below the messages while jobs run on several threads. The constructor
 * weighs the jobs; after that, job_started, job_advanced and job_ended record a change and repaint
 * at most every 100 ms, while line() repaints at once around its message. One mutex guards this
 * state: the public methods and the destructor take it, and the private drawing methods expect it
 * to be held. Off a terminal nothing is weighed or drawn.
 */
#include "tool/render/progress.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "tool/messages.h"
#include "tool/render/audio_file.h"

namespace ryk::tool {
namespace {

// A sample's cost beside the model's, in multiply-adds: reading, resampling, writing (about a
// microsecond for a sample through an identity model, the time of some tens of multiply-adds).
constexpr double sample_cost = 32.0;

std::string bar(double fraction, int width)
{
    // Rounds to the nearest cell: 0.5 of 30 gives 15, and 0.99 already fills all 30. The fraction
    // must lie in 0..1, since the remainder becomes a string length.
    const int full = static_cast<int>(fraction * width + 0.5);
    return "[" + std::string(static_cast<std::size_t>(full), '#') +
           std::string(static_cast<std::size_t>(width - full), '.') + "]";
}

std::string percent(double fraction)
{
    char text[16];
    std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(fraction * 100.0));
    return text;
}

// Only a regular file is read twice: what a pipe gives, it gives once.
bool regular_file(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::map<std::size_t, double> job_work(const std::vector<Job>& jobs, const std::map<std::string, double>& model_costs)
{
    std::map<std::string, double> cost;      // by model; negative: unknown
    std::map<std::string, long long> frames; // by input; negative: unknown
    for (const Job& job : jobs) {
        if (cost.count(job.model) == 0) {
            const auto known = model_costs.find(job.model);
            // The added sample cost keeps a model of zero cost from weighing nothing: its jobs
            // still count 32 per frame.
            cost[job.model] = known != model_costs.end() && known->second >= 0.0 ? known->second + sample_cost : -1.0;
        }
        if (frames.count(job.input) == 0) {
            try {
                frames[job.input] = job.input != "-" && regular_file(job.input) ? InputAudio(job.input).frames() : -1;
            } catch (const std::exception&) {
                frames[job.input] = -1;
            }
        }
    }
    std::map<std::size_t, double> work;
    double known = 0.0;
    std::size_t known_count = 0;
    for (const Job& job : jobs) {
        if (cost[job.model] < 0.0 || frames[job.input] < 0)
            continue;
        work[job.position] = cost[job.model] * static_cast<double>(frames[job.input]);
        known += work[job.position];
        ++known_count;
    }
    // Known jobs of 100 and 300 give an unknown one 200. When no job is known, each weighs 1.0 and
    // the batch's bar simply counts jobs.
    const double mean = known_count > 0 && known > 0.0 ? known / static_cast<double>(known_count) : 1.0;
    for (const Job& job : jobs)
        if (work.count(job.position) == 0)
            work[job.position] = mean;
    return work;
}

} // namespace

Reporter::Reporter(bool on_terminal, const std::vector<Job>& jobs, const std::map<std::string, double>& model_costs)
    : terminal(on_terminal), job_count(jobs.size())
{
    if (!terminal)
        return;
    work = job_work(jobs, model_costs);
    for (const auto& [position, w] : work)
        total_work += w;
    start = std::chrono::steady_clock::now();
}

Reporter::~Reporter()
{
    const std::lock_guard<std::mutex> hold(lock);
    clear_bars();
}

void Reporter::line(const std::string& text)
{
    const std::lock_guard<std::mutex> hold(lock);
    // The bars go first because erasing counts lines up from the cursor, which must still stand
    // just below them.
    clear_bars();
    error_line(text);
    draw_bars();
}

void Reporter::job_started(std::size_t position, const std::string& label, long long frames)
{
    const std::lock_guard<std::mutex> hold(lock);
    running[position] = Running{label, frames};
    redraw_if_due();
}

void Reporter::job_advanced(std::size_t position, long long frames_done)
{
    const std::lock_guard<std::mutex> hold(lock);
    running[position].done = frames_done;
    redraw_if_due();
}

void Reporter::job_ended(std::size_t position)
{
    const std::lock_guard<std::mutex> hold(lock);
    running.erase(position);
    // The full weight counts now, however far the job got: one of weight 200 last seen at a
    // quarter goes from 50 to 200.
    if (const auto it = work.find(position); it != work.end())
        ended_work += it->second;
    ++jobs_ended;
    redraw_if_due();
}

void Reporter::redraw_if_due()
{
    const auto now = std::chrono::steady_clock::now();
    // A skipped repaint loses nothing: the new state is stored already and shows at the next one.
    if (!terminal || now - last_draw < std::chrono::milliseconds(100))
        return;
    last_draw = now;
    clear_bars();
    draw_bars();
}

void Reporter::clear_bars()
{
    if (!terminal || bars_drawn == 0)
        return;
    std::string text;
    for (int i = 0; i < bars_drawn; ++i)
        text += "\033[1A\033[2K"; // up one line, erase it
    text += "\r";
    write_raw_error(text);
    bars_drawn = 0;
}

void Reporter::draw_bars()
{
    if (!terminal)
        return;
    std::string text;
    double batch = ended_work;
    for (const auto& [position, job] : running) {
        // A job of unknown length stays at 0 until it ends.
        const double fraction = job.frames > 0 ? std::min(1.0, double(job.done) / double(job.frames)) : 0.0;
        const auto it = work.find(position);
        batch += fraction * (it != work.end() ? it->second : 0.0);
        text += bar(fraction, 30) + " " + percent(fraction) + "  " + job.label + "\n";
        ++bars_drawn;
    }
    // With 100 ended, a job of 200 half done and a total of 400, the batch stands at (100 + 100) /
    // 400 = 0.5.
    const double fraction = total_work > 0.0 ? std::min(1.0, batch / total_work) : 1.0;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string left = "--:--";
    if (fraction > 0.01) {
        // Assumes the rest goes at the average pace so far: 30 s at a quarter done leaves 30 *
        // 0.75 / 0.25 = 90 s, shown as 1:30. At 1% or less the divisor is too small for a steady
        // estimate, so dashes stay.
        const long seconds = static_cast<long>(elapsed * (1.0 - fraction) / fraction + 0.5);
        char when[32];
        std::snprintf(when, sizeof when, "%ld:%02ld", seconds / 60, seconds % 60);
        left = when;
    }
    text += bar(fraction, 30) + " " + percent(fraction) + "  " + std::to_string(jobs_ended) + " of " +
            std::to_string(job_count) + " jobs, " + left + " left\n";
    ++bars_drawn;
    write_raw_error(text);
}

} // namespace ryk::tool
