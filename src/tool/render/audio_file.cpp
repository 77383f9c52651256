/*
 * Picks libsndfile format codes and moves interleaved frames in and out of audio files.
 * output_format() joins the container named by a path with a sample type and checks that
 * libsndfile accepts the pair; OutputAudio takes such a code. InputAudio closes the files it opens
 * itself, while OutputAudio leaves its descriptor to the caller, so libsndfile is told in both
 * cases not to close it.
 */
#include "tool/render/audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tool/command.h"
#include "tool/messages.h"

namespace ryk::tool {
namespace {

std::string lower_extension(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "takes.v2/solo" has no extension, while
    // "solo.WAV" gives "wav".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string ext = path.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

int major_format(const std::string& path)
{
    // Standard output has no name to take an extension from, so it gets WAV.
    if (path == "-")
        return SF_FORMAT_WAV;
    struct Known {
        const char* extension;
        int format;
    };
    static const Known known[] = {{"wav", SF_FORMAT_WAV},  {"wave", SF_FORMAT_WAV},  {"flac", SF_FORMAT_FLAC},
                                  {"aif", SF_FORMAT_AIFF}, {"aiff", SF_FORMAT_AIFF}, {"caf", SF_FORMAT_CAF},
                                  {"w64", SF_FORMAT_W64},  {"rf64", SF_FORMAT_RF64}, {"au", SF_FORMAT_AU}};
    const std::string ext = lower_extension(path);
    for (const Known& k : known)
        if (ext == k.extension)
            return k.format;
    throw UsageError(path + ": unknown output format (known extensions: wav, flac, aif, aiff, caf, w64, rf64, au)");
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
    default:
        return SF_FORMAT_FLOAT;
    }
}

bool holds(int format, int channels)
{
    SF_INFO info{};
    // A placeholder that completes the structure; the format and the channel count are what the
    // callers ask about.
    info.samplerate = 48000;
    info.channels = channels;
    info.format = format;
    return sf_format_check(&info) != 0;
}

} // namespace

int output_format(const std::string& path, int bits, int channels)
{
    const int major = major_format(path);
    // A negative width means the caller has no preference: float where the container can hold it,
    // else 24-bit. A .wav path therefore gets float and a .flac path 24-bit PCM.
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
    // The reverse of subtype_for(): the mask drops the container bits and leaves the sample type.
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

InputAudio::InputAudio(const std::string& input_path) : path(input_path)
{
    if (path == "-") {
        fd = STDIN_FILENO;
    } else {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error(file_error(path, errno));
    }
    struct stat st {};
    // A folder can be opened read-only, so it is caught here and reported with the system's own
    // reason.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(file_error(path, EISDIR));
    }
    file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (file == nullptr) {
        // A failed open leaves no handle to ask, so the reason comes from libsndfile's global
        // error. The destructor does not run when a constructor throws, so the descriptor is
        // closed by hand.
        const std::string reason = sf_strerror(nullptr);
        if (fd != STDIN_FILENO)
            ::close(fd);
        throw std::runtime_error(path + ": " + reason);
    }
    // A pipe's length is unknown: libsndfile then reports the largest count it can hold.
    if (info.frames >= 0 && info.frames < SF_COUNT_MAX)
        declared_frames = info.frames;
}

InputAudio::~InputAudio()
{
    // The handle goes first because it still uses the descriptor. Standard input was not opened
    // here and stays open.
    sf_close(file);
    if (fd != STDIN_FILENO)
        ::close(fd);
}

std::size_t InputAudio::read(float* interleaved, std::size_t frames)
{
    // Counts are in frames, so the buffer needs frames times channels floats. A short count is
    // normal at the end of the file, which is why the error state is checked separately.
    const sf_count_t got = sf_readf_float(file, interleaved, static_cast<sf_count_t>(frames));
    if (got < 0 || sf_error(file) != SF_ERR_NO_ERROR)
        throw std::runtime_error(path + ": " + sf_strerror(file));
    return static_cast<std::size_t>(got);
}

OutputAudio::OutputAudio(int fd, const std::string& output_path, int format, int channels, int sample_rate)
    : path(output_path)
{
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = format;
    // SF_FALSE leaves fd open when the handle closes, and it also stays open if this constructor
    // throws.
    file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr)
        throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    // Integers arrive left-justified and floats as they are: nothing for libsndfile to scale.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    // A float file's PEAK chunk carries the time it was written: without it, the same render
    // gives the same bytes.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

OutputAudio::~OutputAudio()
{
    // Covers the case where close() was not reached, such as during an exception. A failure here
    // goes unreported, so a caller who needs to know calls close().
    if (file != nullptr)
        sf_close(file);
}

void OutputAudio::check(sf_count_t written, std::size_t frames)
{
    // Unlike reading, a short count here is an error, since part of the audio would be missing.
    if (written != static_cast<sf_count_t>(frames))
        throw std::runtime_error(path + ": " + sf_strerror(file));
}

void OutputAudio::write(const float* interleaved, std::size_t frames)
{
    check(sf_writef_float(file, interleaved, static_cast<sf_count_t>(frames)), frames);
}

void OutputAudio::write(const int* interleaved, std::size_t frames)
{
    // Samples span the full int range: a 16-bit value of 1 arrives as 65536, and libsndfile keeps
    // the top bits.
    check(sf_writef_int(file, interleaved, static_cast<sf_count_t>(frames)), frames);
}

void OutputAudio::close()
{
    SNDFILE* closing = file;
    // Cleared before the result is known, so that if this throws, the destructor does not close
    // the same handle again.
    file = nullptr;
    if (sf_close(closing) != 0)
        throw std::runtime_error(path + ": " + sf_strerror(nullptr));
}

} // namespace ryk::tool
