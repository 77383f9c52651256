// Fuzz target: the whole render program on a fuzzed WAV file and model file. Input layout: two
// bytes (little-endian) giving the WAV file's length, the WAV bytes, then the model text.
// The program must end with status 0 and a complete output file, or with status 1 and none; either
// way no temporary file is left beside the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_input/wav_reader.h"
#include "fuzz_support.h"
#include "renderer/render.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace ryk;
    fuzz::silence_stderr();
    if (size < 2)
        return 0;
    const std::size_t wav_size = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    const std::uint8_t* wav = data + 2;
    const std::uint8_t* model = wav + wav_size;
    const std::size_t model_size = size - 2 - wav_size;

    static const std::string model_path = fuzz::temp_file("model.ryk");
    static const std::string input_path = fuzz::temp_file("input.wav");
    static const std::string output_path = fuzz::temp_file("output.wav");
    fuzz::write_file(model_path, model, model_size);
    fuzz::write_file(input_path, wav, wav_size);
    std::filesystem::remove(output_path);

    const int status = run_render({"render", model_path, input_path, output_path});
    const bool written = std::filesystem::exists(output_path);
    for (const auto& entry : std::filesystem::directory_iterator(fuzz::temp_dir()))
        if (entry.path().filename().string()[0] == '.')
            std::abort(); // an output's temporary outlived the run
    if (status == 1) {
        if (written)
            std::abort(); // a failure before writing leaves no output file
        return 0;
    }
    if (status != 0 || !written)
        std::abort();
    std::vector<float> input, output;
    double input_rate = 0.0, output_rate = 0.0;
    if (load_wav_file(input_path, input, input_rate) != WavLoadResult::Success ||
        load_wav_file(output_path, output, output_rate) != WavLoadResult::Success || output.size() != input.size())
        std::abort(); // the output holds one sample per input sample
    return 0;
}
