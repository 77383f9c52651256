#include "renderer/render.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "audio_input/wav_reader.h"
#include "file_output/output_file.h"
#include <ryk/float_stream.h>
#include <ryk/load.h>
#include <ryk/log.h>
#include "renderer/wav_writer.h"

namespace ryk {
namespace {

void report_error(const std::exception& e)
{
    const std::string message = e.what();
    std::cerr << message;
    if (message.empty() || message.back() != '\n')
        std::cerr << '\n';
}

// NaN or infinity, in the input or after processing, would make a file of garbage that looks whole.
void check_finite(const std::vector<float>& samples, const char* which)
{
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (!std::isfinite(samples[i]))
            throw std::runtime_error(std::string("Error: ") + which + " sample " + std::to_string(i) +
                                     " (from 0) is not finite");
}

} // namespace

int render_file(const RenderJob& job)
{
    const std::string& model_path = job.model_path;
    const std::string& output_path = job.output_path;
    std::cerr << "Loading model [" << model_path << "]\n";
    std::unique_ptr<DSP> model;
    try {
        model = load_model(model_path, WarningAtEachCheck{}); // render's messages as they have always been
    } catch (const std::exception& e) {
        report_error(e); // the model stays empty
    }
    if (!model) {
        std::cerr << "Failed to load model\n";
        return 1;
    }
    std::cerr << "Model loaded successfully\n";

    std::vector<float> input;
    double file_rate = 0.0;
    WavDeclaredLength declared;
    // The output holds a float for every input sample: more than its header can count is refused
    // before the samples are read (16-bit input of 2 GiB would be 4 GiB of output).
    const WavLoadResult loaded = load_wav_file(job.input_path, input, file_rate, &declared, max_output_samples);
    if (loaded != WavLoadResult::Success) {
        std::cerr << "Failed to load input WAV: " << wav_load_result_text(loaded) << "\n";
        return 1;
    }
    if (declared.over_limit)
        throw std::length_error(
            "Error: " + job.input_path + " holds " +
            (declared.held > 0 ? std::to_string(declared.held) : "more than " + std::to_string(max_output_samples)) +
            " samples, more than a WAV file of 32-bit floats can hold (at most " + std::to_string(max_output_samples) +
            ")");
    if (!declared.to_end_of_file && declared.samples > input.size())
        std::cerr << "Warning: " << job.input_path << " declares " << declared.samples << " samples but holds "
                  << input.size() << "; reading " << input.size() << "\n";
    check_finite(input, "input");

    const double model_rate = model->expected_sample_rate();
    if (model_rate > 0 && std::fabs(file_rate - model_rate) > 0.5) {
        std::cerr << "Error: Input WAV sample rate (" << file_rate << " Hz) does not match model expected rate ("
                  << model_rate << " Hz)\n";
        return 1;
    }

    StreamSettings settings;
    settings.sample_rate = file_rate;
    settings.size = job.size;
    const PreparedStream prepared = prepare_stream(*model, settings);
    const double rate = prepared.sample_rate;
    if (job.prepared)
        job.prepared(*model);

    // The output is opened before the first block, so that an unwritable destination is found at
    // once; from here on it appears whole or not at all.
    check_output_sample_count(input.size());
    std::error_code no_model_file;
    if (std::filesystem::equivalent(output_path, model_path, no_model_file))
        throw std::runtime_error("Error: Output file " + output_path + " is the model file");
    file_output::OutputFile output(output_path);

    std::vector<float> result(input.size());
    FloatStream(*model, settings.max_block).process_first(input.data(), result.data(), input.size());

    if (prepared.has_loudness) {
        const double loudness = model->get_loudness();
        const double gain = prepared.gain;
        std::cerr << "Loudness normalization: model=" << loudness << " dB, gain=" << gain << " ("
                  << 20.0 * std::log10(gain) << " dB)\n";
        for (float& s : result)
            s = static_cast<float>(static_cast<double>(s) * gain);
    } else {
        std::cerr << "Model has no loudness metadata; output left at raw level.\n";
    }

    check_finite(result, "output");
    write_output_wav(output, result.data(), result.size(), rate);
    output.commit();
    std::cerr << "Wrote " << result.size() << " samples to " << output_path << "\n";
    return 0;
}

int report_failures(const std::function<int()>& fn)
{
    std::cerr << std::unitbuf; // unbuffered, so lines keep the order in which they are written
    try {
        return fn();
    } catch (const std::exception& e) {
        report_error(e);
    } catch (...) {
        std::cerr << "Error: unexpected failure\n";
    }
    return 1;
}

int run_render(const std::vector<std::string>& args)
{
    std::cerr << std::unitbuf;
    if (args.size() != 3 && args.size() != 4) {
        std::cerr << "Usage: render <model.ryk> <input.wav> [output.wav]\n";
        return 1;
    }
    const RenderJob job{args[1], args[2], args.size() == 4 ? args[3] : "output.wav", std::nullopt, nullptr};
    return report_failures([&] { return render_file(job); });
}

} // namespace ryk
