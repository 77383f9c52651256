// Where the library's messages go. A message is one line, handed over whole and without its
// newline. A load given its own sink writes there; everything else goes to the process-wide
// default, which writes to standard error until replaced.
#pragma once

#include <functional>
#include <string>

namespace ryk {

using LogSink = std::function<void(const std::string& line)>;

// Replaces the process-wide default; an empty sink restores standard error. Safe from any thread;
// the default is called with its own lock held, so a sink must not set the default itself.
void set_default_log_sink(LogSink sink);
// Hands the line to `sink`, or to the default when `sink` is empty.
void log_line(const LogSink& sink, const std::string& line);

// A sink that writes to the default one and asks for the partial-version warning at each of the
// loader's two version checks of a description, as render's standard error has always shown it;
// with any other sink a description warns once. Nested loads and rebuilds share their load's sink,
// and so this choice.
struct WarningAtEachCheck {
    void operator()(const std::string& line) const;
};

} // namespace ryk
