// Cabinet impulse responses read from audio files (WAV, FLAC, AIFF through libsndfile), resampled
// to the host rate with libsoxr and normalised, ready for one Convolver per channel; or shaped the
// same way from samples already decoded (the web page's). Loading runs off the audio thread; every
// failure is a std::runtime_error with the message the host shows.
#pragma once

#include <string>
#include <vector>

namespace ryk {

// The longest impulse response accepted, in seconds at the file's own rate.
inline constexpr double max_impulse_response_seconds = 10.0;
// The highest rate of a file accepted.
inline constexpr double max_impulse_response_rate = 768000.0;

struct ImpulseResponse {
    std::vector<std::vector<float>> channels; // one per chain channel, all the same length
    double rate;                              // the host rate the samples are at
    std::string name;                         // the file name without its folder and extension
};

// Reads the file at `path` for a chain of `channels` (1 or 2) at `host_rate`. A mono file serves
// every channel; a stereo file gives one response per channel, or their mean for a mono chain.
// With `normalise`, one gain for all channels brings the mean energy of a channel (the sum of its
// squared samples at the host rate) to 1: white noise keeps its level.
ImpulseResponse load_impulse_response(const std::string& path, double host_rate, int channels, bool normalise);

// The same from `responses` (1 or 2 channels of equal length, already at `host_rate`), in double
// until the finished response is rounded to float; `label` is the file that messages name.
ImpulseResponse shape_impulse_response(std::vector<std::vector<double>> responses, double host_rate, int channels,
                                       bool normalise, const std::string& label);

} // namespace ryk
