// A job's output: the model's stream back at the file's rate (unless kept at the model's), quantised
// per channel with its own dither, and written to the output file or standard output, which holds
// the whole file or, after a failure, nothing of it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "file_output/output_file.h"
#include "file_output/standard_output.h"
#include "tool/render/audio_file.h"
#include "tool/render/job_list.h"
#include "tool/render/quantize.h"
#include "tool/render/resample.h"

namespace ryk::tool {

struct RenderOptions;

class JobSink {
  public:
    // Refuses an output that exists under --no-clobber or that cannot be written, then opens it.
    // Resamples from `model_rate` to `file_rate` when `resample` is set.
    JobSink(const Job& job, const RenderOptions& options, const OutputLayout& layout, int channels, int out_rate,
            double model_rate, double file_rate, bool resample);

    // The model's output of `frames` frames of `channel`, in order; written by write().
    void add(int channel, const float* samples, std::size_t frames);
    void write();
    // Writes the rest, exactly as many frames as the input's `input_frames` when resampled back,
    // and commits the file.
    void finish(long long input_frames);

    long long clipped() const;
    // "wrote <output> (<frames> frames, <channels> channels, <rate> Hz, <depth>)"
    std::string summary() const;

  private:
    void write_resampled();
    void write_ready(bool last, long long input_frames);

    const Job& job;
    int channels = 0;
    int out_rate = 0;
    int format = 0;
    bool resample_out = false;
    std::vector<std::unique_ptr<Resampler>> down;
    std::vector<std::vector<float>> ready; // output-rate samples not yet written
    std::vector<Quantizer> quantizers;
    long long written_frames = 0;
    std::vector<float> float_frames;
    std::vector<int> int_frames;
    std::unique_ptr<file_output::OutputFile> file;
    std::unique_ptr<file_output::StandardOutput> standard_output;
    std::unique_ptr<OutputAudio> audio;
};

} // namespace ryk::tool
