// Mixing and normalising impulse responses already at the host rate, in double precision; only the
// finished response is rounded to float. No files: the web build has this part alone.
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "impulse_response.h"

namespace ryk {
namespace {

// Makes a playable response from one or two channels of doubles, whether they come from the file
// loader or straight from a caller. The input is validated, a stereo pair is averaged for a mono
// chain, and the energy of what remains sets a single gain. That order matters: the gain has to be
// measured on the mixed signal. The name shown is the label without its folder and extension.
std::string base_name(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The last dot counts, so "cabs/room.left.wav" gives "room.left"; a leading dot is kept, so
    // ".wav" stays whole.
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

} // namespace

ImpulseResponse shape_impulse_response(std::vector<std::vector<double>> responses, double host_rate, int channels,
                                       bool normalise, const std::string& label)
{
    // Written as a negation so that NaN is refused too.
    if (!(host_rate > 0.0) || !std::isfinite(host_rate))
        throw std::invalid_argument("The host rate must be positive");
    if (channels != 1 && channels != 2)
        throw std::invalid_argument("An impulse response serves 1 or 2 channels, not " + std::to_string(channels));
    if (responses.size() != 1 && responses.size() != 2)
        throw std::runtime_error("The impulse response " + label + " has " + std::to_string(responses.size()) +
                                 " channels: it must be mono or stereo");
    // The mixing loop indexes both channels by the length of the first.
    if (responses.size() == 2 && responses[0].size() != responses[1].size())
        throw std::invalid_argument("The impulse response's channels must be of one length");
    if (responses[0].empty())
        throw std::runtime_error("The impulse response " + label + " is empty");
    if (static_cast<double>(responses[0].size()) > max_impulse_response_seconds * host_rate)
        throw std::runtime_error("The impulse response " + label + " is longer than 10 s (" +
                                 std::to_string(responses[0].size()) + " frames at " +
                                 std::to_string(static_cast<long>(host_rate)) + " Hz)");
    for (const auto& response : responses)
        for (const double sample : response)
            if (!std::isfinite(sample))
                throw std::runtime_error("The impulse response " + label + " holds samples that are not finite");

    if (responses.size() == 2 && channels == 1) { // a stereo response for a mono chain: the mean of its two
        for (std::size_t i = 0; i < responses[0].size(); ++i)
            responses[0][i] = 0.5 * (responses[0][i] + responses[1][i]);
        // With one channel left, the energy below is divided by one. Channels of opposite polarity
        // cancel here and are then refused as silent.
        responses.pop_back();
    }

    double energy = 0.0;
    for (const auto& response : responses)
        for (const double sample : response)
            energy += sample * sample;
    // Also keeps the division below from a zero energy, which samples too small to square give as
    // well.
    if (!(energy > 0.0))
        throw std::runtime_error("The impulse response " + label + " is silent");
    // Samples whose squares overflow (a double file's, say) would be normalised to silence, or
    // played unnormalised as infinities.
    if (!std::isfinite(energy))
        throw std::runtime_error("The impulse response " + label + " holds samples too large to play");
    // One gain keeps the balance between channels: energies 3 and 1 have a mean of 2, so the gain
    // is 0.707 and they become 1.5 and 0.5.
    const double gain = normalise ? 1.0 / std::sqrt(energy / static_cast<double>(responses.size())) : 1.0;

    ImpulseResponse result;
    result.rate = host_rate;
    result.name = base_name(label);
    for (int c = 0; c < channels; ++c) {
        // The modulo gives a mono response to both channels of a stereo chain, while a stereo one
        // maps 0 to 0 and 1 to 1.
        const auto& response = responses[static_cast<std::size_t>(c) % responses.size()];
        std::vector<float> out(response.size());
        for (std::size_t i = 0; i < response.size(); ++i)
            out[i] = static_cast<float>(response[i] * gain);
        result.channels.push_back(std::move(out));
    }
    return result;
}

} // namespace ryk
