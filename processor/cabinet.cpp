/*
 * Builds one convolver per channel of an impulse response, either loaded from a file or handed in,
 * and resets them together.
 */
#include "cabinet.h"

namespace ryk::processor {

Cabinet::Cabinet(const std::string& path, double host_rate, int channels, bool normalise, int max_block)
    : Cabinet(load_impulse_response(path, host_rate, channels, normalise), path, max_block)
{
    // The delegated constructor leaves the default of true, so the caller's choice is stored here.
    is_normalised = normalise;
}

Cabinet::Cabinet(const ImpulseResponse& response, const std::string& path, int max_block)
    : file_path(path), display_name(response.name)
{
    convolvers.reserve(response.channels.size());
    for (const std::vector<float>& channel : response.channels)
        convolvers.emplace_back(channel.data(), static_cast<int>(channel.size()), max_block);
}

void Cabinet::reset()
{
    for (Convolver& c : convolvers)
        c.reset();
}

} // namespace ryk::processor
