// The impulse-response loader on files libsndfile writes here: WAV, FLAC and AIFF at the host rate,
// mono and stereo for both chain widths, normalisation, resampling against the analytic signal at
// the new rate, and every refusal with its message.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "impulse_response.h"
#include "test_support.h"

namespace {

// Makes each test's input as a real sound file, loads it with ryk::load_impulse_response and
// compares the result with the samples the file was made from. write_audio stores doubles under a
// temporary path and returns that path for the loader. decaying_sine can be computed at whatever
// rate a test needs, so a resampled response has an exact counterpart to be measured against. The
// refusal test expects an exception type and a message for each unusable file or argument.
constexpr double pi = 3.14159265358979323846;

// Writes interleaved frames of `channels` channels.
std::string write_audio(const std::string& name, const std::vector<double>& samples, int channels, int rate,
                        int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
{
    const std::string path = ryk::test::temp_path(name);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    // The count is in frames, not samples: 6000 interleaved stereo samples are 3000 frames.
    sf_writef_double(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    // Closing completes the header and flushes the data, so it has to come before the loader opens
    // the path.
    sf_close(file);
    return path;
}

// A decaying 1 kHz sine: exp(-t / 20 ms) sin(2 pi 1000 t) / 2 at `rate`.
std::vector<double> decaying_sine(int frames, double rate)
{
    // The value depends on i / rate alone, so two rates sample one and the same curve. At 48 kHz
    // the envelope has fallen to 0.5 / e, about 0.18, by frame 960.
    std::vector<double> x(frames);
    for (int i = 0; i < frames; ++i)
        x[i] = 0.5 * std::exp(-i / rate / 0.02) * std::sin(2.0 * pi * 1000.0 * i / rate);
    return x;
}

double energy(const std::vector<float>& x)
{
    // The sum is kept in double, because the tests compare energies to 1e-6 and a float sum over
    // thousands of squares could drift by more.
    double sum = 0.0;
    for (const float v : x)
        sum += static_cast<double>(v) * v;
    return sum;
}

TEST(ImpulseResponse, ReadsEachFormatAtTheHostRate)
{
    const std::vector<double> samples = decaying_sine(2000, 48000.0);
    const struct {
        const char* name;
        int format;
        double tolerance; // the format's quantisation
    } formats[] = {{"ir.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.0},
                   {"ir.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 0x1p-23},
                   {"ir.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 0x1p-15}};
    for (const auto& f : formats) {
        const std::string path = write_audio(f.name, samples, 1, 48000, f.format);
        const ryk::ImpulseResponse ir = ryk::load_impulse_response(path, 48000.0, 2, false);
        EXPECT_EQ(ir.rate, 48000.0);
        const std::string file = path.substr(path.rfind('/') + 1);
        EXPECT_EQ(ir.name, file.substr(0, file.rfind('.'))); // the file name without folder and extension
        ASSERT_EQ(ir.channels.size(), 2u) << f.name;         // a mono file serves both channels
        ASSERT_EQ(ir.channels[0].size(), samples.size()) << f.name;
        EXPECT_EQ(ir.channels[0], ir.channels[1]);
        // A tolerance of 0 demands the exact float nearest to each sample; 2^-23 and 2^-15 are one
        // step of 24-bit and 16-bit samples at a full scale of 1.
        for (std::size_t i = 0; i < samples.size(); ++i)
            ASSERT_NEAR(ir.channels[0][i], static_cast<float>(samples[i]), f.tolerance) << f.name << " " << i;
    }
}

TEST(ImpulseResponse, NormalisesTheMeanChannelEnergyToOne)
{
    // Interleaved left and right, the right a quarter of the left, so its energy is 0.25 * 0.25 =
    // 0.0625 of the left's.
    std::vector<double> stereo;
    for (const double v : decaying_sine(3000, 44100.0)) {
        stereo.push_back(v);
        stereo.push_back(0.25 * v);
    }
    const std::string path = write_audio("stereo.wav", stereo, 2, 44100);
    const ryk::ImpulseResponse both = ryk::load_impulse_response(path, 44100.0, 2, true);
    ASSERT_EQ(both.channels.size(), 2u);
    // Only the mean has to be 1: with energies in the ratio 1 to 0.0625 the channels end near
    // 1.882 and 0.118. Scaling each channel by itself would pass here but fail the ratio below.
    EXPECT_NEAR((energy(both.channels[0]) + energy(both.channels[1])) / 2.0, 1.0, 1e-6);
    EXPECT_NEAR(energy(both.channels[1]) / energy(both.channels[0]), 0.0625, 1e-6); // one gain for both
    // A mono chain takes the mean of the two.
    const ryk::ImpulseResponse raw = ryk::load_impulse_response(path, 44100.0, 1, false);
    ASSERT_EQ(raw.channels.size(), 1u);
    // The mean of v and 0.25 v is 0.625 v, and stereo[2 * i] is the left sample v of frame i.
    for (std::size_t i = 0; i < raw.channels[0].size(); ++i)
        ASSERT_FLOAT_EQ(raw.channels[0][i], static_cast<float>(0.625 * stereo[2 * i])) << i;
    // The gain must come from the mixed channel. Taken from the file's two channels, whose mean
    // energy is 0.53125 of the left's, it would leave the mix, at 0.390625, with an energy of
    // about 0.74.
    EXPECT_NEAR(energy(ryk::load_impulse_response(path, 44100.0, 1, true).channels[0]), 1.0, 1e-6);
}

// Resampled, the response is the same signal at the new rate, within -60 dB away from its onset
// (whose corner rings) and its end.
TEST(ImpulseResponse, ResamplesToTheHostRate)
{
    const struct {
        int file_rate;
        double host_rate;
    } cases[] = {{44100, 48000.0}, {96000, 48000.0}, {48000, 44100.0}};
    for (const auto& c : cases) {
        // 200 ms are ten time constants, so the signal has decayed to e^-10 of its start where the
        // file ends. At 44100 Hz these are 8820 frames, which become 9600 at 48 kHz.
        const int frames = c.file_rate / 5; // 200 ms
        const std::string path = write_audio("sine.wav", decaying_sine(frames, c.file_rate), 1, c.file_rate);
        const ryk::ImpulseResponse ir = ryk::load_impulse_response(path, c.host_rate, 1, false);
        const std::vector<float>& got = ir.channels[0];
        EXPECT_EQ(got.size(), static_cast<std::size_t>(std::llround(frames * c.host_rate / c.file_rate)));
        const std::vector<double> expected = decaying_sine(static_cast<int>(got.size()), c.host_rate);
        double error = 0.0, signal = 0.0;
        // Written as i + 200 < size because the size is unsigned: size - 200 would wrap round for
        // a response shorter than 200 frames.
        for (std::size_t i = 200; i + 200 < got.size(); ++i) {
            error += (got[i] - expected[i]) * (got[i] - expected[i]);
            signal += expected[i] * expected[i];
        }
        // This is a ratio of energies, hence the factor 10: -60 dB means an error energy of a
        // millionth, or an amplitude of about a thousandth.
        EXPECT_LT(10.0 * std::log10(error / signal), -60.0) << c.file_rate << " to " << c.host_rate;
    }
}

TEST(ImpulseResponse, RefusesWhatItCannotUse)
{
    const auto refused = [](const std::string& path, const std::string& message) {
        ryk::test::expect_error<std::runtime_error>([&] { ryk::load_impulse_response(path, 48000.0, 2, true); },
                                                    message);
    };
    // libsndfile's own reason follows ours.
    const auto sndfile_reason = [](const std::string& path) {
        // The same failing open is repeated here because sf_strerror(nullptr) reports the last
        // failed open. The expected text therefore follows the installed library instead of being
        // written into the test.
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        EXPECT_EQ(file, nullptr);
        return std::string(sf_strerror(nullptr));
    };
    const std::string missing = ryk::test::temp_path("missing.wav");
    refused(missing, "Cannot read the impulse response " + missing + ": " + sndfile_reason(missing));
    const std::string text = ryk::test::temp_path("text.wav");
    ryk::test::write_text_file(text, "not a sound file, only words\n");
    refused(text, "Cannot read the impulse response " + text + ": " + sndfile_reason(text));

    const std::string three = write_audio("three.wav", std::vector<double>(30, 0.1), 3, 48000);
    refused(three, "The impulse response " + three + " has 3 channels: it must be mono or stereo");
    const std::string empty = write_audio("empty.wav", {}, 1, 48000);
    refused(empty, "The impulse response " + empty + " is empty");
    const std::string silent = write_audio("silent.wav", std::vector<double>(100, 0.0), 1, 48000);
    refused(silent, "The impulse response " + silent + " is silent");
    // A single NaN among 100 good samples must be enough; the default float format stores it
    // unchanged.
    std::vector<double> not_finite(100, 0.1);
    not_finite[50] = std::numeric_limits<double>::quiet_NaN();
    const std::string nan = write_audio("nan.wav", not_finite, 1, 48000);
    refused(nan, "The impulse response " + nan + " holds samples that are not finite");
    // 1e200 is finite as a double but far above the largest float, about 3.4e38. The file has to
    // hold doubles for the value to reach the loader at all.
    const std::string huge =
        write_audio("huge.wav", std::vector<double>(100, 1e200), 1, 48000, SF_FORMAT_WAV | SF_FORMAT_DOUBLE);
    refused(huge, "The impulse response " + huge + " holds samples too large to play");

    // 10 s are accepted; a frame more is not.
    const std::string ten = write_audio("ten.wav", std::vector<double>(80000, 0.01), 1, 8000);
    EXPECT_EQ(ryk::load_impulse_response(ten, 8000.0, 1, false).channels[0].size(), 80000u);
    const std::string longer = write_audio("longer.wav", std::vector<double>(80001, 0.01), 1, 8000);
    refused(longer, "The impulse response " + longer + " is longer than 10 s (80001 frames at 8000 Hz)");
    // 100 frames at this rate last 0.125 ms, so the length limit cannot be what refuses the file.
    const std::string fast = write_audio("fast.wav", std::vector<double>(100, 0.01), 1, 800000);
    refused(fast, "The impulse response " + fast + " has a rate of 800000 Hz: it must be at most 768000 Hz");

    // The file was accepted above, so the argument alone causes each of these two errors.
    ryk::test::expect_error<std::invalid_argument>([&] { ryk::load_impulse_response(ten, 0.0, 1, true); },
                                                   "The host rate must be positive");
    ryk::test::expect_error<std::invalid_argument>([&] { ryk::load_impulse_response(ten, 48000.0, 3, true); },
                                                   "An impulse response serves 1 or 2 channels, not 3");
}

} // namespace
