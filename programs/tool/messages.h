// The tool's lines on standard output and standard error. Each line leaves in a single write, under
// one lock, so that lines of the tool's threads, and of tools run side by side on one terminal or
// pipe, never interleave inside a line.
#pragma once

#include <string>

namespace ryk::tool {

// `line` plus a newline, written whole.
void print_line(const std::string& line); // standard output
void error_line(const std::string& line); // standard error

// `text` as it is, in one write: for a terminal's cursor controls.
void write_raw_error(const std::string& text);

// "FILE: REASON", the reason being the system's text for `error_number`.
std::string file_error(const std::string& file, int error_number);

} // namespace ryk::tool
