#include "audio_input/wav_reader.h"

namespace ryk {

WavLoadResult load_wav_file(const std::string&, std::vector<float>& samples, double&)
{
    samples.clear();
    return WavLoadResult::OpenFailed;
}

std::string wav_load_result_text(WavLoadResult)
{
    return "???";
}

} // namespace ryk
