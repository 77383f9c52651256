#include <ryk/log.h>

#include <iostream>
#include <mutex>
#include <utility>

namespace ryk {
namespace {

std::mutex default_sink_mutex;

LogSink& default_sink()
{
    static LogSink sink; // empty: standard error
    return sink;
}

} // namespace

void set_default_log_sink(LogSink sink)
{
    const std::lock_guard<std::mutex> lock(default_sink_mutex);
    default_sink() = std::move(sink);
}

void log_line(const LogSink& sink, const std::string& line)
{
    if (sink) {
        sink(line);
        return;
    }
    // Held while writing, so lines from threads that load at once never interleave.
    const std::lock_guard<std::mutex> lock(default_sink_mutex);
    if (default_sink())
        default_sink()(line);
    else
        std::cerr << line + '\n' << std::flush;
}

} // namespace ryk
