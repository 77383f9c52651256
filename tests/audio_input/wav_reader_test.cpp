// WAV reader tests. Every file is assembled byte by byte here and written to a temporary path,
// so each case shows exactly which bytes lead to which samples, code and diagnostic line.
// Expected sample values come from a double-precision division written out in the test.

#include "audio_input/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace ryk {
namespace {

using test::capture_stderr;
using test::temp_path;
using test::write_binary_file;
using Bytes = std::vector<unsigned char>;

// Little-endian byte builder.
struct ByteWriter {
    Bytes bytes;

    // Copies exactly four characters and no terminator, so `id` must point to at least four.
    // Shorter names are padded by hand, as in "fmt " with its trailing space.
    ByteWriter& tag(const char* id)
    {
        bytes.insert(bytes.end(), id, id + 4);
        return *this;
    }
    ByteWriter& u16(std::uint16_t v) { return put(v, 2); }
    ByteWriter& i16(std::int16_t v) { return put(static_cast<std::uint16_t>(v), 2); }
    // The mask keeps the low three bytes of the two's complement value: -1 becomes 0xFFFFFF and is
    // written as FF FF FF.
    ByteWriter& i24(std::int32_t v) { return put(static_cast<std::uint32_t>(v) & 0xFFFFFFu, 3); }
    ByteWriter& i32(std::int32_t v) { return put(static_cast<std::uint32_t>(v), 4); }
    ByteWriter& f32(float v)
    {
        // Copies the bit pattern; converting the value to an integer would lose the fraction.
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        return put(bits, 4);
    }
    ByteWriter& raw(const Bytes& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    // Writes the low `count` bytes of `v`, least significant first: put(0x2000, 2) appends 00 20.
    // Every numeric writer above ends here, and the returned reference is what lets calls be
    // chained.
    ByteWriter& put(std::uint64_t v, int count)
    {
        for (int i = 0; i < count; ++i)
            bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
};

// A chunk whose size field says `declared` while `body` follows (no pad byte added).
Bytes chunk_declaring(const char* id, std::int32_t declared, const Bytes& body)
{
    // `declared` is signed because the cases also need sizes with the top bit set: -1 is written
    // as FF FF FF FF. Nothing ties it to body.size(), which is how the truncated and oversized
    // files are made.
    return ByteWriter().tag(id).i32(declared).raw(body).bytes;
}

// A well-formed chunk: the true size, and a pad byte after an odd-sized body.
Bytes chunk(const char* id, const Bytes& body)
{
    Bytes out = chunk_declaring(id, static_cast<std::int32_t>(body.size()), body);
    // The size field does not count the pad byte: a 5-byte body gives 4 + 4 + 5 + 1 = 14 bytes
    // with a declared size of 5. The pad is non-zero so that a reader taking it for the start of
    // the next identifier goes visibly wrong.
    if (body.size() % 2 != 0)
        out.push_back(0xAB);
    return out;
}

// The RIFF header with the true size, followed by the chunks.
Bytes riff(const std::vector<Bytes>& chunks)
{
    Bytes inner;
    for (const auto& c : chunks)
        inner.insert(inner.end(), c.begin(), c.end());
    // The 4 counts the "WAVE" identifier; the "RIFF" identifier and the size field itself are left
    // out. With no chunks the result is 12 bytes declaring a size of 4.
    return ByteWriter().tag("RIFF").i32(static_cast<std::int32_t>(4 + inner.size())).tag("WAVE").raw(inner).bytes;
}

// The 16 bytes common to every format chunk. Byte rate and block size are derived from the other
// arguments: 48000 Hz, 16 bits, mono gives 96000 and 2. Cases may pass values that make no sense,
// such as -1 bits, for which the derived fields become 0 rather than negative.
Bytes fmt_body(std::uint16_t code, std::int16_t bits, std::uint16_t channels = 1, std::int32_t rate = 48000)
{
    const int bytes_per_sample = bits > 0 ? bits / 8 : 0;
    return ByteWriter()
        .u16(code)
        .u16(channels)
        .i32(rate)
        .i32(rate * channels * bytes_per_sample)
        .u16(static_cast<std::uint16_t>(channels * bytes_per_sample))
        .i16(bits)
        .bytes;
}

Bytes fmt(std::uint16_t code, std::int16_t bits, std::uint16_t channels = 1, std::int32_t rate = 48000)
{
    return chunk("fmt ", fmt_body(code, bits, channels, rate));
}

// The 40-byte extensible format chunk; the sub-format's first two bytes carry the effective code.
Bytes fmt_extensible(std::uint16_t sub_format, std::int16_t bits, std::int32_t rate = 48000,
                     std::uint16_t extension_size = 22)
{
    // 16 common bytes, the 2-byte extension size, then 2 + 4 + 2 + 14 bytes of extension: 40 in
    // all. The extension part is 22 bytes long, hence the default of `extension_size`; another
    // value makes the field disagree with the bytes that follow, which one refusal case relies on.
    ByteWriter w;
    w.raw(fmt_body(65534, bits, 1, rate)).u16(extension_size).i16(bits).i32(4).u16(sub_format);
    w.raw({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    return chunk("fmt ", w.bytes);
}

// Takes the file by value, so the caller's copy keeps its length. `count` must not exceed the
// file's size, or the unsigned subtraction wraps to a huge length.
Bytes without_last(Bytes file, std::size_t count)
{
    file.resize(file.size() - count);
    return file;
}

// The frame count is free: several passing cases give one that differs from the number of samples
// in the data chunk, so those cases also show that the loader does not hold the two against each
// other.
Bytes fact(std::int32_t frames)
{
    return chunk("fact", ByteWriter().i32(frames).bytes);
}

// Everything one call to the loader leaves behind: its return code, its three outputs and what it
// wrote to standard error.
struct Loaded {
    WavLoadResult code;
    std::vector<float> samples;
    double sample_rate;
    std::string err;
    WavDeclaredLength declared;
};

// A negative rate is never accepted, so finding this value after a call means that the loader did
// not touch the rate.
constexpr double UNSET_RATE = -7.0;

Loaded load_path(const std::string& path, std::uint64_t limit = UINT64_MAX)
{
    // The outputs start with values no case expects: one stray sample, the sentinel rate and a
    // declared length of {true, 77}. A loader that returned early without clearing the samples or
    // the declared length would therefore fail the checks, where fresh empty outputs would hide
    // it.
    Loaded r{WavLoadResult::Success, {123.0f}, UNSET_RATE, {}, {true, 77}};
    r.err = capture_stderr([&] { r.code = load_wav_file(path, r.samples, r.sample_rate, &r.declared, limit); });
    return r;
}

Loaded load_bytes(const Bytes& file, std::uint64_t limit = UINT64_MAX)
{
    // The name is the same for each case, so the file has to be written in full before each load.
    const std::string path = temp_path("input.wav");
    write_binary_file(path, file);
    return load_path(path, limit);
}

// The same through a FIFO: a stream with no size to go by and no way back.
Loaded load_through_fifo(const Bytes& file, std::uint64_t limit = UINT64_MAX)
{
    // A FIFO left by an interrupted run has to go first, since mkfifo() fails on a name that
    // exists.
    const std::string path = temp_path("input.fifo");
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0600) != 0)
        ADD_FAILURE() << "mkfifo " << path;
    // Opening a FIFO blocks until the other end is opened too, and a pipe holds only a limited
    // number of bytes, so writing and loading must run at the same time. The loader stays on the
    // test's thread and the writer gets its own.
    std::thread writer([&] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE); // a reader that stops early makes write() fail, not kill us
        // The mask holds for this thread alone. With the signal blocked, writing to a pipe without
        // a reader returns -1 and the loop below ends, as happens when the loader stops at a
        // sample limit.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const int fd = ::open(path.c_str(), O_WRONLY);
        // write() may take fewer bytes than offered, so `done` advances by what was taken. A
        // failed open() skips the loop.
        for (std::size_t done = 0; fd >= 0 && done < file.size();) {
            const ssize_t n = ::write(fd, file.data() + done, file.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        // Closing the write end is what gives the reader its end of file; a case that reads to the
        // end would otherwise wait forever.
        if (fd >= 0)
            ::close(fd);
    });
    Loaded r = load_path(path, limit);
    // The writer uses `file` and `path` by reference, so it must finish before this function
    // returns.
    writer.join();
    ::unlink(path.c_str());
    return r;
}

// ---- Decoding of every accepted encoding, plain and extensible ---------------------------------

struct Encoding {
    const char* name;
    std::uint16_t code;
    std::int16_t bits;
    Bytes data;                   // the data chunk's body
    std::vector<double> expected; // decoded independently
};

// Builds the data bytes and the expected values side by side from the same integers. A PCM value
// of n bits is divided by 2^(n-1): for 16 bits, 16384 gives 0.5 and -32768 gives exactly -1, while
// 32767 stays just below 1.
std::vector<Encoding> encodings()
{
    Encoding e16{"pcm16", 1, 16, {}, {}};
    ByteWriter w16;
    for (std::int32_t v : {0, 1, -1, 16384, -32768, 32767}) {
        w16.i16(static_cast<std::int16_t>(v));
        e16.expected.push_back(v / 32768.0);
    }
    e16.data = w16.bytes;

    Encoding e24{"pcm24", 1, 24, {}, {}};
    ByteWriter w24;
    // The values reach both ends of the 24-bit range and need the sign carried into the upper
    // bits: -4194305 is stored as FF FF BF and comes back as a large positive number if the third
    // byte's top bit is not extended.
    for (std::int32_t v : {0, 1, -1, 4194304, -8388608, 8388607, -4194305}) {
        w24.i24(v);
        e24.expected.push_back(v / 8388608.0);
    }
    e24.data = w24.bytes;

    Encoding e32{"pcm32", 1, 32, {}, {}};
    ByteWriter w32;
    // Some of these need more than the 24 significant bits of a float. The division is exact in
    // double, so the only rounding is the final one to float: the maximum, 2147483647 /
    // 2147483648, becomes 1.0f.
    for (std::int32_t v : {0, 1073741824, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max(), -1, 123456789}) {
        w32.i32(v);
        e32.expected.push_back(v / 2147483648.0);
    }
    e32.data = w32.bytes;

    Encoding ef{"float32", 3, 32, {}, {}};
    ByteWriter wf;
    // Floats are expected back as stored, neither scaled nor clipped, so -1.5 and 300000 pass
    // through although they lie outside -1 to 1.
    for (float v : {0.0f, 0.25f, -1.5f, 1e-30f, 3.0e5f}) {
        wf.f32(v);
        ef.expected.push_back(v);
    }
    ef.data = wf.bytes;

    return {e16, e24, e32, ef};
}

// ASSERT_EQ returns from this helper only: it keeps the loop from indexing past the shorter
// vector, while the calling test goes on. The comparison is exact, so the loader must produce the
// very float that rounding the double value gives.
void expect_samples(const std::vector<float>& got, const std::vector<double>& expected)
{
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], static_cast<float>(expected[i])) << "sample " << i;
}

TEST(WavReader, DecodesEveryEncodingPlainAndExtensible)
{
    for (const auto& e : encodings()) {
        for (bool extensible : {false, true}) {
            SCOPED_TRACE(std::string(e.name) + (extensible ? " extensible" : " plain"));
            // The extensible form is given a fact chunk because the loader refuses its data
            // without one. The rate is 44100, not the builders' default of 48000, so it has to
            // come from the file.
            const Bytes file = extensible
                                   ? riff({fmt_extensible(e.code, e.bits, 44100), fact(7), chunk("data", e.data)})
                                   : riff({fmt(e.code, e.bits, 1, 44100), chunk("data", e.data)});
            const Loaded r = load_bytes(file);
            EXPECT_EQ(r.code, WavLoadResult::Success);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.sample_rate, 44100.0);
            expect_samples(r.samples, e.expected);
        }
    }
}

TEST(WavReader, CanonicalHeaderIsFortyFourBytes)
{
    const Bytes file = riff({fmt(1, 16, 1, 22050), chunk("data", ByteWriter().i16(16384).i16(-32768).bytes)});
    // 12 bytes of RIFF header, 8 + 16 of format chunk and 8 of data chunk header make 44; the two
    // samples add 4.
    ASSERT_EQ(file.size(), 48u);
    const Loaded r = load_bytes(file);
    EXPECT_EQ(r.code, WavLoadResult::Success);
    EXPECT_EQ(r.sample_rate, 22050.0);
    expect_samples(r.samples, {0.5, -1.0});
}

// ---- Chunk walk, sizes and truncation that still succeed ----------------------------------------

struct WalkCase {
    const char* name;
    Bytes file;
    std::vector<double> expected;
};

TEST(WavReader, WalksChunks)
{
    // 8192 / 32768 = 0.25. All cases but the empty one carry these two samples, so a walk that
    // lands on a wrong offset shows up as wrong values or a wrong count.
    const Bytes two = ByteWriter().i16(8192).i16(-8192).bytes;
    const std::vector<double> two_expected = {0.25, -0.25};

    // fmt chunks with 2 and 4 trailing bytes that must be skipped (non-zero, so a misread shows).
    Bytes fmt18 = fmt_body(1, 16);
    fmt18.insert(fmt18.end(), {0x77, 0x77});
    Bytes fmt20 = fmt_body(1, 16);
    fmt20.insert(fmt20.end(), {0x77, 0x77, 0x77, 0x77});

    // The odd data size declares 5 bytes: 00 20 and 00 E0 are 8192 and -8192, and the fifth byte
    // is dropped. In the last case the trailing bytes start a second RIFF chunk, which is refused
    // when it comes before the data, so success means that the walk ended at the data chunk.
    std::vector<WalkCase> cases = {
        {"odd LIST chunk with pad byte", riff({fmt(1, 16), chunk("LIST", {1, 2, 3, 4, 5}), chunk("data", two)}),
         two_expected},
        {"even LIST chunk", riff({fmt(1, 16), chunk("LIST", {1, 2, 3, 4}), chunk("data", two)}), two_expected},
        {"empty unknown chunk", riff({chunk("JUNK", {}), fmt(1, 16), chunk("data", two)}), two_expected},
        {"fmt size 18", riff({chunk("fmt ", fmt18), chunk("data", two)}), two_expected},
        {"fmt size 20", riff({chunk("fmt ", fmt20), chunk("data", two)}), two_expected},
        {"fact chunk with plain PCM", riff({fmt(1, 16), fact(2), chunk("data", two)}), two_expected},
        {"RIFF size ignored",
         [&] {
             Bytes f = riff({fmt(1, 16), chunk("data", two)});
             // Bytes 4 to 7 are the RIFF size. With all bits set it no longer matches the file,
             // yet the load must succeed, because the chunks' own sizes guide the walk.
             f[4] = f[5] = f[6] = f[7] = 0xFF;
             return f;
         }(),
         two_expected},
        {"empty data", riff({fmt(1, 16), chunk("data", {})}), {}},
        {"odd data size rounds down", riff({fmt(1, 16), chunk_declaring("data", 5, {0x00, 0x20, 0x00, 0xE0, 0x55})}),
         two_expected},
        {"chunks after data are never read", riff({fmt(1, 16), chunk("data", two), Bytes{'R', 'I', 'F', 'F', 0xFF}}),
         two_expected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded r = load_bytes(c.file);
        EXPECT_EQ(r.code, WavLoadResult::Success);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.sample_rate, 48000.0);
        expect_samples(r.samples, c.expected);
        // load_path() preset this to true, so the loader must have written it.
        EXPECT_FALSE(r.declared.to_end_of_file);
        EXPECT_EQ(r.declared.samples, c.expected.size());
    }
}

// ---- Data chunks whose size is not what the file holds: only whole samples held are read ------

struct LengthCase {
    // `expected` is what the file really holds; `declared` is what the data chunk's size field
    // claims, in samples, rounded down. The loader has to report both without mixing them.
    const char* name;
    Bytes file;
    std::vector<double> expected;
    WavDeclaredLength declared;
};

TEST(WavReader, ReadsOnlyTheSamplesTheFileHolds)
{
    // Enough samples to span many reads, with values that differ from sample to sample.
    auto ramp = [](int count, int bits, Bytes& data, std::vector<double>& expected) {
        ByteWriter w;
        // Full scale is 2^(bits-1), for example 32768 for 16 bits.
        const double full = std::ldexp(1.0, bits - 1);
        for (int i = 0; i < count; ++i) {
            // The remainder less 10000 lies between -10000 and 10000, and scaling by full / 10001
            // keeps it strictly inside the range of the encoding. For i = 1 at 16 bits: 7919 -
            // 10000 = -2081, times 32768 / 10001, is cut to -6818. Since 7919 and 20001 share no
            // factor, values at the lower widths too change at each step, so a block read twice or
            // skipped is noticed.
            const std::int32_t v = static_cast<std::int32_t>(((i * 7919) % 20001 - 10000) * (full / 10001.0));
            bits == 16 ? w.i16(static_cast<std::int16_t>(v)) : bits == 24 ? w.i24(v) : w.i32(v);
            // Uses the truncated integer, not the value before truncation, so the expected sample
            // matches the stored bytes exactly.
            expected.push_back(v / full);
        }
        data = w.bytes;
    };
    Bytes pcm16, pcm24, pcm32;
    std::vector<double> pcm16_expected, pcm24_expected, pcm32_expected;
    ramp(600, 16, pcm16, pcm16_expected);
    ramp(50000, 24, pcm24, pcm24_expected);
    ramp(40000, 32, pcm32, pcm32_expected);
    ByteWriter floats;
    std::vector<double> floats_expected;
    for (int i = 0; i < 40000; ++i) {
        // Steps of 0.25 from -5000 to 4999.75 are exact in a float, so both ways of computing them
        // agree.
        floats.f32(static_cast<float>(i) * 0.25f - 5000.0f);
        floats_expected.push_back(i * 0.25 - 5000.0);
    }
    // `data` is a copy, which leaves the shared sample bytes unchanged for the other cases.
    auto with = [](Bytes data, const Bytes& more) {
        data.insert(data.end(), more.begin(), more.end());
        return data;
    };
    // Only the data chunk gives this size the meaning "up to the end of the file"; the same value
    // on an unknown chunk is refused as negative.
    const std::int32_t to_end = -1; // 0xFFFFFFFF

    // Declared counts are the size divided by the bytes per sample: 180000 / 3 = 60000, and
    // 0x7FFFFFFE / 2 = 0x3FFFFFFF. A cut file keeps its whole samples only: 8 bytes declared but 5
    // held gives one 32-bit sample out of 2. When reading to the end, the declared count is 0, and
    // the characters of "LIST" are read as two more 16-bit samples, 0x494C and 0x5453.
    const std::vector<LengthCase> cases = {
        {"16-bit: 1000 declared, 600 held",
         riff({fmt(1, 16), chunk_declaring("data", 2000, pcm16)}),
         pcm16_expected,
         {false, 1000}},
        {"24-bit: 60000 declared, 50000 held",
         riff({fmt(1, 24), chunk_declaring("data", 180000, pcm24)}),
         pcm24_expected,
         {false, 60000}},
        {"32-bit PCM: cut inside a sample",
         riff({fmt(1, 32), chunk_declaring("data", 8, ByteWriter().i32(1073741824).raw({9}).bytes)}),
         {0.5},
         {false, 2}},
        {"24-bit: cut inside a sample",
         riff({fmt(1, 24), chunk_declaring("data", 9, ByteWriter().i24(-4194304).raw({0x10, 0x20}).bytes)}),
         {-0.5},
         {false, 3}},
        {"float: cut inside a sample",
         riff({fmt(3, 32), chunk_declaring("data", 12, ByteWriter().f32(0.75f).raw({1, 2, 3}).bytes)}),
         {0.75},
         {false, 3}},
        {"extensible float: 50000 declared, 40000 held",
         riff({fmt_extensible(3, 32), fact(0), chunk_declaring("data", 200000, floats.bytes)}),
         floats_expected,
         {false, 50000}},
        {"data size field only", riff({fmt(1, 16), chunk_declaring("data", 4, {})}), {}, {false, 2}},
        {"about 2 GB declared in a 46-byte file",
         riff({fmt(1, 16), chunk_declaring("data", 0x7FFFFFFE, ByteWriter().i16(-16384).bytes)}),
         {-0.5},
         {false, 0x3FFFFFFF}},
        {"0xFFFFFFFF: 32-bit PCM to the end, partial sample dropped",
         riff({fmt(1, 32), chunk_declaring("data", to_end, with(pcm32, {1, 2, 3}))}),
         pcm32_expected,
         {true, 0}},
        {"0xFFFFFFFF: float to the end",
         riff({fmt(3, 32), chunk_declaring("data", to_end, floats.bytes)}),
         floats_expected,
         {true, 0}},
        {"0xFFFFFFFF: bytes after the samples are samples too",
         riff({fmt(1, 16), chunk_declaring("data", to_end, ByteWriter().i16(16384).tag("LIST").bytes)}),
         {0.5, 0x494C / 32768.0, 0x5453 / 32768.0},
         {true, 0}},
        {"0xFFFFFFFF: empty", riff({fmt(1, 16), chunk_declaring("data", to_end, {})}), {}, {true, 0}},
    };
    for (const auto& c : cases) {
        // A regular file can be asked for its size, a FIFO cannot; both must give the same result.
        for (bool fifo : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fifo ? " (FIFO)" : " (file)"));
            const Loaded r = fifo ? load_through_fifo(c.file) : load_bytes(c.file);
            EXPECT_EQ(r.code, WavLoadResult::Success);
            EXPECT_EQ(r.err, "");
            expect_samples(r.samples, c.expected);
            // Twice the size leaves room for a vector that doubles as it grows, and 65536 for a
            // first block. The case declaring about 2 GB holds one sample, so its capacity may not
            // pass 65538; reserving the declared count would fail here.
            EXPECT_LE(r.samples.capacity(), 2 * r.samples.size() + 65536); // memory follows what is held
            EXPECT_EQ(r.declared.to_end_of_file, c.declared.to_end_of_file);
            EXPECT_EQ(r.declared.samples, c.declared.samples);
        }
    }
}

// A caller's sample limit: a file known to hold more returns none and says how many it holds,
// before any is read; a stream holding more is read only one past the limit.
TEST(WavReader, SampleLimitIsFoundBeforeTheSamples)
{
    // Four samples against limits of 3 and 4: the limit itself is still allowed, one more is not.
    const Bytes four = riff({fmt(1, 16), chunk("data", ByteWriter().i16(1).i16(2).i16(3).i16(4).bytes)});
    for (bool fifo : {false, true})
        for (std::uint64_t limit : {3u, 4u}) {
            SCOPED_TRACE(std::to_string(fifo) + " " + std::to_string(limit));
            const Loaded r = fifo ? load_through_fifo(four, limit) : load_bytes(four, limit);
            // Going over the limit is not an error code. A caller that passes a limit must look at
            // `over_limit`, since Success with no samples is also what an empty data chunk gives.
            EXPECT_EQ(r.code, WavLoadResult::Success);
            EXPECT_EQ(r.declared.over_limit, limit < 4);
            // The count held is known only where the file has a size, so through the FIFO it stays
            // 0. It is also 0 when the samples fit.
            EXPECT_EQ(r.declared.held, limit < 4 && !fifo ? 4u : 0u);
            EXPECT_EQ(r.samples.size(), limit < 4 ? 0u : 4u);
        }
}

// ---- Refusals: code and detailed line ---------------------------------------------------------

struct RefusalCase {
    const char* name;
    Bytes file;
    WavLoadResult code;
    const char* err; // the whole of standard error
    // The loader stores the rate once it accepts the format chunk, so a later refusal leaves the
    // rate written although the load failed.
    bool rate_set;   // whether the format chunk had been accepted
};

TEST(WavReader, RefusesWithCodeAndMessage)
{
    const Bytes data = chunk("data", ByteWriter().i16(1).bytes);
    // The general code for malformed contents, shared by most rows; only the message tells those
    // rows apart.
    const auto V = WavLoadResult::InvalidContents;
    // Six bytes beyond the basic 16, where up to 4 are skipped.
    Bytes fmt22 = fmt_body(1, 16);
    fmt22.insert(fmt22.end(), 6, 0);

    // Messages are compared whole, so any change to the loader's wording or spacing has to be made
    // here too. Three rows expect no message at all: an unknown chunk cut short in its size, body
    // or pad byte. The rows also fix which check comes first: A-law at 8 bits is refused for its
    // format, not its bits, and before the rate is stored, while unsupported bits are reported
    // after it. Code 6 gives UnsupportedALaw in a plain chunk but UnsupportedFormat as an
    // extensible sub-format.
    const std::vector<RefusalCase> cases = {
        {"not RIFF", ByteWriter().tag("RIFX").i32(4).tag("WAVE").bytes, WavLoadResult::NotRiff,
         "Error: File does not start with expected RIFF chunk. GotRIFX instead.\n", false},
        {"fmt before RIFF", fmt(1, 16), WavLoadResult::NotRiff,
         "Error: File does not start with expected RIFF chunk. Gotfmt  instead.\n", false},
        {"not WAVE", ByteWriter().tag("RIFF").i32(4).tag("AVI ").bytes, WavLoadResult::NotWave,
         "Error: File format is not expected 'WAVE'. Got 'AVI ' instead.\n", false},
        {"second RIFF", riff({ByteWriter().tag("RIFF").i32(4).tag("WAVE").bytes, fmt(1, 16), data}), V,
         "Error: RIFF chunk already read.\n", false},
        {"second fmt", riff({fmt(1, 16), fmt(1, 16), data}), V, "Error: Format chunk already read.\n", true},
        {"fmt smaller than 16", riff({chunk_declaring("fmt ", 12, Bytes(12, 0)), data}), V,
         "WAV chunk 1 size is 12, which is smaller than the requried 16 to fit the expected information.\n", false},
        {"fmt negative size", riff({chunk_declaring("fmt ", -1, {}), data}), V,
         "WAV chunk 1 size is -1, which is smaller than the requried 16 to fit the expected information.\n", false},
        {"A-law", riff({fmt(6, 8), data}), WavLoadResult::UnsupportedALaw,
         "Error: Unsupported WAV format detected. (Got: A-law)\n", false},
        {"mu-law", riff({fmt(7, 8), data}), WavLoadResult::UnsupportedMuLaw,
         "Error: Unsupported WAV format detected. (Got: mu-law)\n", false},
        {"unknown format code", riff({fmt(2, 4), data}), V,
         "Error: Unsupported WAV format detected. (Got unknown format 2)\n", false},
        {"stereo", riff({fmt(1, 16, 2), data}), WavLoadResult::NotMono, "Require mono (using for IR loading)\n", false},
        {"fmt size 22", riff({chunk("fmt ", fmt22), data}), V, "More than 4 extra bytes in fmt chunk.\n", false},
        {"extensible fmt larger than its extension size says", riff({fmt_extensible(1, 16, 48000, 0), fact(1), data}),
         V, "More than 4 extra bytes in fmt chunk.\n", false},
        {"duplicate fact", riff({fmt(1, 16), fact(1), fact(1), data}), V, "Error: Duplicate fact chunk.\n", true},
        {"fact size 8", riff({fmt(1, 16), chunk("fact", Bytes(8, 0)), data}), V,
         "Error: Invalid fact chunk size. Only 4 is supported; got 8 instead.\n", true},
        {"fact negative size", riff({fmt(1, 16), chunk_declaring("fact", -4, {}), data}), V,
         "Error: Invalid fact chunk size. Only 4 is supported; got -4 instead.\n", true},
        {"data before fmt", riff({data, fmt(1, 16)}), V, "Error: Tried to read data chunk before fmt chunk.\n", false},
        {"extensible without fact", riff({fmt_extensible(1, 16), data}), V,
         "Error: Tried to read data chunk before fact chunk for extensible format WAVE file.\n", true},
        {"extensible with fact after data", riff({fmt_extensible(1, 16), data, fact(1)}), V,
         "Error: Tried to read data chunk before fact chunk for extensible format WAVE file.\n", true},
        {"8-bit PCM", riff({fmt(1, 8), data}), WavLoadResult::UnsupportedBitsPerSample,
         "Error: Unsupported bits per sample for PCM files: 8\n", true},
        {"bits printed signed", riff({fmt(1, -1), data}), WavLoadResult::UnsupportedBitsPerSample,
         "Error: Unsupported bits per sample for PCM files: -1\n", true},
        {"64-bit float", riff({fmt(3, 64), data}), WavLoadResult::UnsupportedBitsPerSample,
         "Error: Unsupported bits per sample for IEEE files: 64\n", true},
        {"extensible 8-bit PCM", riff({fmt_extensible(1, 8), fact(1), data}), WavLoadResult::UnsupportedBitsPerSample,
         "Error: Unsupported bits per sample for PCM files: 8\n", true},
        {"extensible unknown sub-format", riff({fmt_extensible(6, 16), fact(1), data}),
         WavLoadResult::UnsupportedFormat, "Error: Unsupported audio format: 6\n", true},
        {"no data chunk", riff({fmt(1, 16)}), V, "Error: File does not contain expected data chunk.\n", true},
        {"header only", riff({}), V, "Error: File does not contain expected data chunk.\n", false},
        {"empty file", {}, V, "Error: File does not contain expected data chunk.\n", false},
        {"partial identifier after fmt", riff({fmt(1, 16), Bytes{'d', 'a'}}), V,
         "Error: File does not contain expected data chunk.\n", true},
        {"unknown chunk cut short", riff({fmt(1, 16), chunk_declaring("LIST", 10, {1, 2, 3})}), V, "", true},
        {"odd unknown chunk missing its pad byte", riff({fmt(1, 16), chunk_declaring("LIST", 3, {1, 2, 3})}), V, "",
         true},
        {"unknown chunk size cut short", riff({fmt(1, 16), Bytes{'L', 'I', 'S', 'T', 1, 0}}), V, "", true},
        // Faults the format leaves open: refused rather than read backwards, sized negative or
        // decoded from bytes that are not there.
        {"unknown chunk negative size", riff({fmt(1, 16), chunk_declaring("LIST", -8, {}), data}), V,
         "Error: Chunk 'LIST' declares a negative size (-8).\n", true},
        {"data size 0xFFFFFFFE", riff({fmt(1, 16), chunk_declaring("data", -2, Bytes(8, 0))}), V,
         "Error: Chunk 'data' declares a negative size (-2).\n", true},
        {"data size 0x80000000",
         riff({fmt(1, 16), chunk_declaring("data", std::numeric_limits<std::int32_t>::min(), Bytes(8, 0))}), V,
         "Error: Chunk 'data' declares a negative size (-2147483648).\n", true},
        {"unknown chunk size 0xFFFFFFFF", riff({fmt(1, 16), chunk_declaring("LIST", -1, {}), data}), V,
         "Error: Chunk 'LIST' declares a negative size (-1).\n", true},
        {"rate 0", riff({fmt(1, 16, 1, 0), data}), V, "Error: Invalid sample rate 0 in fmt chunk.\n", false},
        {"rate -1", riff({fmt(1, 16, 1, -1), data}), V, "Error: Invalid sample rate -1 in fmt chunk.\n", false},
        {"rate 768001", riff({fmt(1, 16, 1, 768001), data}), V, "Error: Invalid sample rate 768001 in fmt chunk.\n",
         false},
        {"extensible rate -48000", riff({fmt_extensible(1, 16, -48000), fact(1), data}), V,
         "Error: Invalid sample rate -48000 in fmt chunk.\n", false},
        {"RIFF without form type", ByteWriter().tag("RIFF").i32(4).raw({'W', 'A'}).bytes, V,
         "Error: File ends inside the 'RIFF' chunk.\n", false},
        {"fmt cut short", without_last(riff({fmt(1, 16)}), 3), V, "Error: File ends inside the 'fmt ' chunk.\n", false},
        {"fmt extra bytes cut short", riff({chunk_declaring("fmt ", 20, fmt_body(1, 16))}), V,
         "Error: File ends inside the 'fmt ' chunk.\n", false},
        {"fact value cut short", riff({fmt(1, 16), chunk_declaring("fact", 4, {1, 2})}), V,
         "Error: File ends inside the 'fact' chunk.\n", true},
        {"data size cut short", riff({fmt(1, 16), Bytes{'d', 'a', 't', 'a', 8}}), V,
         "Error: File ends inside the 'data' chunk.\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded r = load_bytes(c.file);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        // Each row whose format chunk is accepted uses the default rate of 48000; in the others
        // the sentinel must survive.
        EXPECT_EQ(r.sample_rate, c.rate_set ? 48000.0 : UNSET_RATE);
        // The stray sample put in by load_path() must be gone, so a refused load never leaves old
        // samples with the caller.
        EXPECT_TRUE(r.samples.empty());
        EXPECT_FALSE(r.declared.to_end_of_file);
        EXPECT_EQ(r.declared.samples, 0u);
    }
}

TEST(WavReader, MissingFileFailsToOpen)
{
    // Nothing writes this name, so opening it fails before a byte is read and the rate keeps its
    // sentinel.
    const Loaded r = load_path(temp_path("does-not-exist.wav"));
    EXPECT_EQ(r.code, WavLoadResult::OpenFailed);
    EXPECT_EQ(r.err, "Error opening WAV file\n");
    EXPECT_EQ(r.sample_rate, UNSET_RATE);
}

TEST(WavReader, AcceptsRatesFromOneTo768000)
{
    // Both ends of the accepted range; the refusal cases hold the values just outside it, 0 and
    // 768001. The data chunk is empty because only the header matters here.
    for (std::int32_t rate : {1, 768000}) {
        SCOPED_TRACE(rate);
        const Loaded r = load_bytes(riff({fmt(1, 16, 1, rate), chunk("data", {})}));
        EXPECT_EQ(r.code, WavLoadResult::Success);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.sample_rate, static_cast<double>(rate));
    }
}

TEST(WavReader, ResultTexts)
{
    // The codes are written as plain numbers, so renumbering an enumerator shows up as a wrong
    // text, except between 2 and 3, which share one. The values 11 and -1 lie outside the known
    // codes and must give the fallback text.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, ""},
        {1, "Failed to open file (is it being used by another program?)"},
        {2, "File is not a WAV file."},
        {3, "File is not a WAV file."},
        {4, "File is missing expected format chunk."},
        {5, "WAV file contents are invalid."},
        {6, "Unsupported file format \"A-law\""},
        {7, "Unsupported file format \"mu-law\""},
        {8, "Unsupported file format."},
        {9, "Unsupported bits per sample"},
        {10, "File is not mono."},
        {11, "???"},
        {-1, "???"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(wav_load_result_text(static_cast<WavLoadResult>(c.code)), c.text);
    }
}

} // namespace
} // namespace ryk
