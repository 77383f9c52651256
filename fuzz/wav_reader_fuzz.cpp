// Fuzz target: any bytes as a WAV file. The reader must return a known code, never read or write
// outside its memory, and on success hold only samples the file holds: no more than the data chunk
// declares, each of at least two bytes, at a rate in the accepted range.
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
    static const std::string path = fuzz::temp_file("input.wav");
    fuzz::write_file(path, data, size);

    std::vector<float> samples(3, 1.0f); // the reader must replace whatever the array held
    double rate = -2.0;
    WavDeclaredLength declared;
    const WavLoadResult result = load_wav_file(path, samples, rate, &declared);
    const int code = static_cast<int>(result);
    if (code < 0 || code > 10 || code == static_cast<int>(WavLoadResult::MissingFormatChunk))
        std::abort();
    if (wav_load_result_text(result) == "???")
        std::abort();
    if (result != WavLoadResult::Success)
        return 0;
    if (rate < 1.0 || rate > max_wav_sample_rate)
        std::abort(); // success needs a format chunk, which sets the rate, and only a valid one
    if (2 * samples.size() > size || (!declared.to_end_of_file && samples.size() > declared.samples) ||
        (declared.to_end_of_file && declared.samples != 0))
        std::abort(); // an invented sample
    return 0;
}
