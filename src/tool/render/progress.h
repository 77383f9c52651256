// What a batch tells its user while it runs. On a terminal: a bar per running job and one for the
// batch with an estimate of the time left, redrawn below the message lines. Elsewhere: only the
// message lines (one summary per job, warnings, errors), each written whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace ryk::tool {

class Reporter {
  public:
    Reporter(bool terminal, std::size_t job_count);
    ~Reporter();

    void line(const std::string& text);
    // `frames`: the job's input frames; negative when unknown (a pipe).
    void job_started(std::size_t position, const std::string& label, long long frames);
    void job_advanced(std::size_t position, long long frames_done);
    void job_ended(std::size_t position);

  private:
    struct Running {
        std::string label;
        long long frames; // negative: unknown
        long long done = 0;
    };
    void clear_bars();
    void draw_bars();
    void redraw_if_due();

    std::mutex lock;
    bool terminal;
    std::size_t job_count;
    std::size_t jobs_ended = 0;
    std::map<std::size_t, Running> running;
    int bars_drawn = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_draw{};
};

} // namespace ryk::tool
