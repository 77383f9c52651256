// What a batch tells its user while it runs. On a terminal: a bar per running job and one for the
// batch with an estimate of the time left, redrawn below the message lines. Elsewhere: only the
// message lines (one summary per job, warnings, errors), each written whole. The batch's bar and
// its time left count each job by its work, its input's frames x its model's cost per sample.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tool/render/job_list.h"

namespace ryk::tool {

class Reporter {
  public:
    // On a terminal each job's work is weighed first (each input's header read): its frames x (its
    // model's multiply-adds per sample, from `model_costs`, + a sample's other costs). A job whose
    // input is a pipe, or cannot be read yet (it will say why), counts as the mean of the others.
    Reporter(bool terminal, const std::vector<Job>& jobs, const std::map<std::string, double>& model_costs);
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
    std::map<std::size_t, double> work; // by position; empty when not on a terminal
    double total_work = 0.0;
    double ended_work = 0.0;
    std::size_t jobs_ended = 0;
    std::map<std::size_t, Running> running;
    int bars_drawn = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_draw{};
};

} // namespace ryk::tool
