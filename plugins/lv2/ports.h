// The plug-ins' port layout, shared by the glue and the Turtle generator. The ports of the first
// release keep their indices; the parameters and meters added since follow the audio ports.
#pragma once

#include <cstdint>

#include "parameters.h"

namespace ryk::plugin {

inline constexpr uint32_t control_port = 0;
inline constexpr uint32_t notify_port = 1;
inline constexpr uint32_t first_parameter_port = 2;
inline constexpr int early_parameters = 7; // input_gain .. enabled, before the latency port
inline constexpr uint32_t latency_port = first_parameter_port + early_parameters;
inline constexpr uint32_t first_audio_port = latency_port + 1;

inline uint32_t parameter_port(int index, int channels)
{
    return index < early_parameters ? first_parameter_port + static_cast<uint32_t>(index)
                                    : first_audio_port + 2u * static_cast<uint32_t>(channels) +
                                          static_cast<uint32_t>(index - early_parameters);
}

inline uint32_t meter_port(int index, int channels)
{
    return parameter_port(processor::parameter_count, channels) + static_cast<uint32_t>(index);
}

// The parameter or meter at `port`, or -1.
inline int parameter_at(uint32_t port, int channels)
{
    for (int i = 0; i < processor::parameter_count; ++i)
        if (parameter_port(i, channels) == port)
            return i;
    return -1;
}
inline int meter_at(uint32_t port, int channels)
{
    for (int i = 0; i < processor::meter_count; ++i)
        if (meter_port(i, channels) == port)
            return i;
    return -1;
}

} // namespace ryk::plugin
