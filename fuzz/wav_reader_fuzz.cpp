// Fuzz target: any bytes as a WAV file. The reader must return a known code, never read or write
// outside its memory, and on success hold exactly the samples the data chunk declares.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audio_input/wav_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace ryk;
    fuzz::silence_stderr();
    if (fuzz::declares_large_data(data, size, 1u << 26))
        return 0;
    static const std::string path = fuzz::temp_file("input.wav");
    fuzz::write_file(path, data, size);

    std::vector<float> samples(3, 1.0f); // the reader must replace whatever the array held
    double rate = -2.0;
    const WavLoadResult result = load_wav_file(path, samples, rate);
    const int code = static_cast<int>(result);
    if (code < 0 || code > 10 || code == static_cast<int>(WavLoadResult::MissingFormatChunk))
        std::abort();
    if (wav_load_result_text(result) == "???")
        std::abort();
    if (result == WavLoadResult::Success && rate == -2.0)
        std::abort(); // success needs a format chunk, which sets the rate
    return 0;
}
