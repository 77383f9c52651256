/*
 * Keeps a block of progress bars below the message lines on a terminal. The job and message
 * methods take the mutex and then call the private methods, which expect it to be held. Job calls
 * update the running map and redraw at most every 100 ms, while a message redraws at once. Each
 * redraw first erases bars_drawn lines, so that count must match what is on screen.
 */
#include "tool/render/progress.h"

#include <cstdio>

#include "tool/messages.h"

namespace ryk::tool {
namespace {

std::string bar(double fraction, int width)
{
    // Rounded to the nearest cell: 0.25 of 30 is 7.5, plus 0.5 gives 8 filled and 22 empty. The
    // fraction must lie within 0..1, or one of the two lengths goes negative.
    const int full = static_cast<int>(fraction * width + 0.5);
    return "[" + std::string(static_cast<std::size_t>(full), '#') +
           std::string(static_cast<std::size_t>(width - full), '.') + "]";
}

std::string percent(double fraction)
{
    char text[16];
    // Truncated, so 100% shows only once the fraction reaches 1; 0.999 prints as 99%.
    std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(fraction * 100.0));
    return text;
}

} // namespace

Reporter::Reporter(bool on_terminal, std::size_t jobs) : terminal(on_terminal), job_count(jobs) {}

Reporter::~Reporter()
{
    const std::lock_guard<std::mutex> hold(lock);
    clear_bars();
}

void Reporter::line(const std::string& text)
{
    const std::lock_guard<std::mutex> hold(lock);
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
    ++jobs_ended;
    redraw_if_due();
}

void Reporter::redraw_if_due()
{
    const auto now = std::chrono::steady_clock::now();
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
    double batch = static_cast<double>(jobs_ended);
    for (const auto& [position, job] : running) {
        // A job of unknown length stays at 0 and adds nothing to the batch until it ends and
        // counts as a whole job.
        const double fraction = job.frames > 0 ? std::min(1.0, double(job.done) / double(job.frames)) : 0.0;
        batch += fraction;
        text += bar(fraction, 30) + " " + percent(fraction) + "  " + job.label + "\n";
        ++bars_drawn;
    }
    const double fraction = job_count > 0 ? batch / double(job_count) : 1.0;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string left = "--:--";
    // Below 1% the estimate would swing too widely to show. After 60 s at 0.25, 60 * 0.75 / 0.25
    // leaves 180 s, shown as 3:00.
    if (fraction > 0.01) {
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
