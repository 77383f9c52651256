/*
 * Opens audio inputs and outputs through libsndfile and settles the format and size rules of an
 * output before it is written. For output, output_format picks container and sample type,
 * output_layout adapts that choice to the length, and OutputAudio writes under the resulting
 * layout, counting bytes against its limit. For input, InputAudio decides from the descriptor and
 * its first bytes whether libsndfile can read it directly or needs a seekable copy first. Both
 * classes keep descriptor ownership apart from the libsndfile handle, so the handle is closed
 * before the descriptor. Failures surface as exceptions that start with the path.
 */
#include "tool/render/audio_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "file_output/standard_output.h"
#include "tool/command.h"
#include "tool/messages.h"

namespace ryk::tool {
namespace {

std::string lower_extension(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "takes.v2/drums" has no extension, while
    // "takes.v2/drums.WAV" gives "wav".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string ext = path.substr(dot + 1);
    // std::tolower is undefined for negative values other than EOF, so a char is widened through
    // unsigned char first.
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

struct Known {
    const char* name;
    int format;
};
const Known known_formats[] = {{"wav", SF_FORMAT_WAV},  {"wave", SF_FORMAT_WAV},  {"flac", SF_FORMAT_FLAC},
                               {"aif", SF_FORMAT_AIFF}, {"aiff", SF_FORMAT_AIFF}, {"caf", SF_FORMAT_CAF},
                               {"w64", SF_FORMAT_W64},  {"rf64", SF_FORMAT_RF64}, {"au", SF_FORMAT_AU}};

int major_format(const std::string& path, const std::string& name)
{
    // A given name replaces the extension entirely: "flac" with path "a.wav" yields FLAC.
    const std::string ext = name.empty() ? lower_extension(path) : name;
    for (const Known& k : known_formats)
        if (ext == k.name)
            return k.format;
    return SF_FORMAT_WAV;
}

int subtype_for(int bits)
{
    switch (bits) {
    case 16:
        return SF_FORMAT_PCM_16;
    case 24:
        return SF_FORMAT_PCM_24;
    case 32:
        return SF_FORMAT_PCM_32;
    // float_bits is 0 and has no case of its own, so it lands here.
    default:
        return SF_FORMAT_FLOAT;
    }
}

bool holds(int format, int channels)
{
    // sf_format_check judges a whole SF_INFO, so a rate has to be filled in; the output's real
    // rate plays no part in this answer.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = format;
    return sf_format_check(&info) != 0;
}

} // namespace

std::vector<std::string> output_format_names()
{
    std::vector<std::string> names;
    for (const Known& k : known_formats)
        names.emplace_back(k.name);
    return names;
}

int output_format(const std::string& path, const std::string& name, int bits, int channels)
{
    const int major = major_format(path, name);
    // The default depth is found by trial: WAV takes float and keeps it, while FLAC has no float
    // samples and falls back to 24. The channel count takes part because the check can fail on it
    // too.
    if (bits < 0)
        bits = holds(major | SF_FORMAT_FLOAT, channels) ? float_bits : 24;
    const int format = major | subtype_for(bits);
    if (!holds(format, channels))
        throw UsageError(path + ": the format cannot hold " +
                         (bits == float_bits ? std::string("float") : std::to_string(bits) + "-bit") + " samples");
    return format;
}

int format_bits(int format)
{
    // The mask drops the container bits, so WAV and RF64 files of 24-bit samples both give 24. It
    // is the inverse of subtype_for for the depths 16, 24, 32 and float_bits.
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
        return 32;
    default:
        return float_bits;
    }
}

std::uint64_t size_field_limit()
{
    const char* test_limit = std::getenv("RYK_TEST_SIZE_FIELD_LIMIT");
    // An empty variable counts as unset.
    if (test_limit != nullptr && *test_limit != '\0')
        return std::strtoull(test_limit, nullptr, 10);
    return 0xFFFFFFFFull;
}

OutputLayout output_layout(const std::string& path, int format, int channels, long long frames)
{
    // Room for every chunk libsndfile writes ahead of the samples, with some to spare.
    constexpr std::uint64_t header_room = 4096;
    const std::uint64_t limit = size_field_limit();
    // The subtraction is unsigned, so a lowered limit of 4096 or less must give 0 rather than wrap
    // to a huge room. A limit of 10000 leaves 5904 bytes.
    const std::uint64_t room = limit > header_room ? limit - header_room : 0;
    const int bits = format_bits(format);
    const std::uint64_t frame_bytes = static_cast<std::uint64_t>(channels) * (bits == float_bits ? 4 : bits / 8);
    const int major = format & SF_FORMAT_TYPEMASK;
    const int subtype = format & SF_FORMAT_SUBMASK;
    OutputLayout layout;
    layout.format = format;
    // The other containers keep the requested format and the default byte_limit, so reserve never
    // stops them in practice.
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_AIFF && major != SF_FORMAT_AU)
        return layout;
    // Dividing the room avoids overflow from multiplying a large frame count. With the full limit,
    // room is 4294963199 bytes; stereo 24-bit has 6-byte frames, so 715827199 frames fit and one
    // more does not. An unknown length counts as not fitting.
    const bool fits = frames >= 0 && static_cast<std::uint64_t>(frames) <= room / frame_bytes;
    if (major == SF_FORMAT_WAV) {
        if (!fits) {
            // RF64 carries 64-bit sizes. A known length that does not fit stays RF64; just the
            // unknown length asks for the downgrade, since it may still turn out small.
            layout.format = SF_FORMAT_RF64 | subtype;
            layout.downgrade = frames < 0;
        }
        return layout;
    }
    const std::string limit_text = limit == 0xFFFFFFFFull ? "4 GiB" : std::to_string(limit) + " bytes";
    const std::string what = std::string(major == SF_FORMAT_AIFF ? "an AIFF" : "an AU") + " file can hold (" +
                             limit_text + ": its sizes are 32-bit); write WAV (RF64), W64 or CAF instead";
    if (!fits && frames >= 0)
        throw UsageError(path + ": the audio (" + std::to_string(static_cast<std::uint64_t>(frames) * frame_bytes) +
                         " bytes) is more than " + what);
    // Set even when the declared length fits, so that an output running longer than announced is
    // still stopped in reserve.
    layout.byte_limit = room;
    layout.limit_message = path + ": the audio passed " + std::to_string(room) + " bytes, more than " + what;
    return layout;
}

namespace {

// The first bytes of a pipe, left in it: tee(2) copies them without consuming. Returns how many it
// found (fewer than `want` only at the end of the stream), or -1 when `fd` is not a pipe.
long peek_pipe(int fd, unsigned char* head, std::size_t want)
{
    // tee needs a pipe at both ends, so a scratch pipe receives the duplicate.
    int copy[2];
    if (::pipe2(copy, O_CLOEXEC) != 0)
        return -1;
    long got = -1;
    for (;;) {
        // Each pass duplicates from the start of the pipe again, since nothing was consumed: a
        // writer that sends 5 bytes and then 20 gives 5, then 12. tee waits while the pipe is
        // empty and a writer remains, returns 0 at the end of the stream, and fails when the
        // descriptor is not a pipe.
        const ssize_t n = ::tee(fd, copy[1], want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        // Reading the duplicate also empties the scratch pipe for the next pass. The count
        // replaces the previous one and is not added to it.
        got = n > 0 ? static_cast<long>(::read(copy[0], head, static_cast<std::size_t>(n))) : 0;
        if (got < 0 || static_cast<std::size_t>(got) >= want || n == 0)
            break;
        // Fewer bytes than wanted so far: more may come unless the writer is gone.
        pollfd writer{fd, POLLIN, 0};
        if (::poll(&writer, 1, 0) == 1 && (writer.revents & POLLHUP) != 0)
            break;
        ::usleep(1000);
    }
    ::close(copy[0]);
    ::close(copy[1]);
    return got;
}

bool starts(const unsigned char* head, long size, long at, const char* tag)
{
    const auto length = static_cast<long>(std::strlen(tag));
    // The size test comes first, so bytes that were not filled in are never compared. "WAVE" at 8
    // needs 12 bytes, which is why the caller asks for 12.
    return size >= at + length && std::memcmp(head + at, tag, static_cast<std::size_t>(length)) == 0;
}

// The formats libsndfile reads front to back, giving from a pipe what it gives from a file.
bool reads_front_to_back(const unsigned char* head, long size)
{
    // The container tag alone does not settle it: RIFF and FORM also wrap other kinds of file, so
    // the type at byte 8 must match as well. An RF64 stream starts with its own tag, matches
    // nothing here and gets spooled.
    return (starts(head, size, 0, "RIFF") && starts(head, size, 8, "WAVE")) ||
           (starts(head, size, 0, "FORM") && (starts(head, size, 8, "AIFF") || starts(head, size, 8, "AIFC"))) ||
           starts(head, size, 0, ".snd") || starts(head, size, 0, "riff\x2e\x91\xcf\x11");
}

// Copies the rest of `from` into an unnamed temporary and returns it, positioned at its start.
int spool(int from, const std::string& path)
{
    const int to = file_output::open_unlinked_temporary();
    bool whole = false;
    try {
        // A false result means the input went past the limit; the partial copy is dropped, since
        // decoding it would pass off a truncated input as complete.
        whole = file_output::copy_all(from, to, max_spooled_input_bytes, path);
    } catch (...) {
        ::close(to);
        throw;
    }
    if (!whole) {
        ::close(to);
        throw std::runtime_error(path + ": more than " + std::to_string(max_spooled_input_bytes >> 30) +
                                 " GiB from a pipe, the most copied to a file for a format that must be read "
                                 "from one; give the file's path, or pipe WAV");
    }
    ::lseek(to, 0, SEEK_SET);
    return to;
}

} // namespace

InputAudio::InputAudio(const std::string& input_path) : path(input_path)
{
    if (path == "-") {
        fd = STDIN_FILENO;
    } else {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error(file_error(path, errno));
        owns_fd = true;
    }
    struct stat st {};
    // Opening a folder read-only succeeds on POSIX systems, so it has to be caught here to give a
    // clear reason.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(file_error(path, EISDIR));
    }
    try {
        // Seekability decides, not the path: standard input redirected from a regular file passes
        // this test and is read like a named file. A pipe, named or not, fails it.
        if (::lseek(fd, 0, SEEK_CUR) < 0) {
            unsigned char head[12];
            const long size = peek_pipe(fd, head, sizeof head);
            // A size of -1 means the head could not be peeked, as with a socket or terminal, and
            // leads to spooling. The peek consumed nothing, so either route still starts at the
            // first byte.
            streamed = size >= 0 && reads_front_to_back(head, size);
            if (!streamed) {
                const int copy = spool(fd, path);
                if (owns_fd)
                    ::close(fd);
                // From here the copy stands in for the input, and this object must close it even
                // when the original was standard input. As streamed stays false, length_known()
                // reports true.
                fd = copy;
                owns_fd = true;
            }
        }
    } catch (...) {
        if (owns_fd)
            ::close(fd);
        throw;
    }
    // SF_FALSE leaves the descriptor to this object. A constructor that throws gets no destructor
    // call, so the failure path below closes it by hand.
    file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (file == nullptr) {
        const std::string reason = sf_strerror(nullptr);
        if (owns_fd)
            ::close(fd);
        throw std::runtime_error(path + ": " + reason);
    }
    // A pipe's length may be unknown: libsndfile then reports a count no real file has (the largest
    // it can hold, for some formats).
    if (info.frames >= 0 && info.frames < plausible_frames)
        declared_frames = info.frames;
}

InputAudio::~InputAudio()
{
    // libsndfile still holds the descriptor, so its handle goes first.
    sf_close(file);
    if (owns_fd)
        ::close(fd);
}

std::size_t InputAudio::read(float* interleaved, std::size_t frames)
{
    const sf_count_t got = sf_readf_float(file, interleaved, static_cast<sf_count_t>(frames));
    // libsndfile can return a short count together with an error, so the error state is tested as
    // well; otherwise a damaged file would look like one that ended early.
    if (got < 0 || sf_error(file) != SF_ERR_NO_ERROR)
        throw std::runtime_error(path + ": " + sf_strerror(file));
    // Just the first read is tested this way: a zero after some frames is the normal end, and a
    // file declaring 0 frames is an empty input.
    if (got == 0 && read_frames == 0 && declared_frames > 0)
        throw std::runtime_error(path + ": the header declares " + std::to_string(declared_frames) +
                                 " frames, but none could be read");
    read_frames += got;
    return static_cast<std::size_t>(got);
}

OutputAudio::OutputAudio(int fd, const std::string& output_path, const OutputLayout& the_layout, int channels,
                         int sample_rate)
    : path(output_path), layout(the_layout)
{
    // Taken from the layout's format, which may already be RF64; the sample type survived that
    // change, so the frame size matches the one output_layout used.
    const int bits = format_bits(layout.format);
    frame_bytes = static_cast<std::uint64_t>(channels) * (bits == float_bits ? 4 : bits / 8);
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = layout.format;
    file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr)
        throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    // This has to be set before any samples are written, because it affects the header laid down
    // ahead of them.
    if (layout.downgrade)
        sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Integers arrive left-justified and floats as they are: nothing for libsndfile to scale.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    // A float file's PEAK chunk carries the time it was written: without it, the same render
    // gives the same bytes.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

OutputAudio::~OutputAudio()
{
    // Reached with a handle when close() was not called, as during an exception; the result is
    // dropped because a destructor must not throw.
    if (file != nullptr)
        sf_close(file);
}

void OutputAudio::check(sf_count_t written, std::size_t frames)
{
    if (written != static_cast<sf_count_t>(frames))
        throw std::runtime_error(path + ": " + sf_strerror(file));
}

void OutputAudio::reserve(std::size_t frames)
{
    // Counted before writing, so a block that would cross the limit is refused whole. Landing
    // exactly on the limit is allowed.
    bytes += frames * frame_bytes;
    if (bytes > layout.byte_limit)
        throw std::runtime_error(layout.limit_message);
}

void OutputAudio::write(const float* interleaved, std::size_t frames)
{
    reserve(frames);
    check(sf_writef_float(file, interleaved, static_cast<sf_count_t>(frames)), frames);
}

void OutputAudio::write(const int* interleaved, std::size_t frames)
{
    // A 24-bit sample 0x123456 arrives as 0x12345600, and libsndfile keeps the top bits the format
    // needs.
    reserve(frames);
    check(sf_writef_int(file, interleaved, static_cast<sf_count_t>(frames)), frames);
}

void OutputAudio::close()
{
    // The member is cleared before the call so that the destructor does not close the handle again
    // if this throws. The handle is gone by then, so the error text comes from the global state.
    SNDFILE* closing = file;
    file = nullptr;
    if (sf_close(closing) != 0)
        throw std::runtime_error(path + ": " + sf_strerror(nullptr));
}

} // namespace ryk::tool
