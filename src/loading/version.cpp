/*
 * Splits a version string at its first two dots, converts the pieces to integers and compares the
 * result with two fixed bounds. check_model_version parses the bounds with the same function as
 * the input, so malformed text throws before any comparison. A version then ends in an exception,
 * a log line or silent acceptance.
 */
#include "loading/version.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

namespace ryk {
namespace {

// Standard string-to-integer rules: leading blanks, optional sign, digits up to the first other
// character; a piece without a leading digit is invalid.
int parse_piece(const std::string& piece, const std::string& whole)
{
    const char* begin = piece.c_str();
    char* end = nullptr;
    // strtoll sets errno only on failure, so an ERANGE left by earlier code would refuse a good
    // piece.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin)
        throw std::invalid_argument("Invalid version string: " + whole);
    // The value is still a long long here, so the range is checked before the cast to int could
    // change it.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        throw std::out_of_range("Version string out of range: " + whole);
    return static_cast<int>(value);
}

std::string to_text(const ModelVersion& v)
{
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

bool less(const ModelVersion& a, const ModelVersion& b)
{
    return std::tie(a.major, a.minor, a.patch) < std::tie(b.major, b.minor, b.patch);
}

} // namespace

ModelVersion parse_model_version(const std::string& s)
{
    // Pieces without a matching dot stay empty and parse_piece refuses them: "0.6" leaves
    // pieces[2] empty and throws.
    std::string pieces[3];
    const auto first_dot = s.find('.');
    if (first_dot == std::string::npos) {
        pieces[0] = s;
    } else {
        pieces[0] = s.substr(0, first_dot);
        const auto second_dot = s.find('.', first_dot + 1);
        if (second_dot == std::string::npos) {
            pieces[1] = s.substr(first_dot + 1);
        } else {
            pieces[1] = s.substr(first_dot + 1, second_dot - first_dot - 1);
            const std::string rest = s.substr(second_dot + 1);
            // The cut matters when the newline comes first: strtoll would skip it as a blank and
            // read 7 from "0.5.\n7", while the cut leaves an empty, invalid piece.
            pieces[2] = rest.substr(0, rest.find('\n'));
        }
    }
    ModelVersion v;
    v.major = parse_piece(pieces[0], s);
    v.minor = parse_piece(pieces[1], s);
    v.patch = parse_piece(pieces[2], s);
    if (v.major < 0 || v.minor < 0 || v.patch < 0)
        throw std::invalid_argument("Negative version component: " + s);
    return v;
}

void check_model_version(const std::string& s, const LogSink& log)
{
    const ModelVersion v = parse_model_version(s);
    const ModelVersion earliest = parse_model_version(earliest_supported_version);
    const ModelVersion latest = parse_model_version(latest_fully_supported_version);
    if (less(v, earliest))
        throw std::runtime_error("Model config is an unsupported version " + s +
                                 ". The earliest supported version is " + to_text(earliest) +
                                 ". Try either converting the model to a more recent version, or update your version "
                                 "of the RYK plugin.");
    // With 0.7.0 as the latest, 0.8.0 is refused here, 0.7.3 passes with the warning below, and
    // 0.6.9 passes silently.
    if (v.major > latest.major || v.minor > latest.minor)
        throw std::runtime_error("Model config is an unsupported version " + s +
                                 ". The latest fully-supported version is " + to_text(latest));
    if (v.major == latest.major && v.minor == latest.minor && v.patch > latest.patch)
        log_line(log, "Model config is a partially-supported version " + s +
                          ". The latest fully-supported version is " + to_text(latest) +
                          ". Continuing with partial support.");
}

} // namespace ryk
