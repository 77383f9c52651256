// render's pipeline on samples in memory: what render writes for a mono WAV file holding these
// float samples at this rate, bit for bit, and render's own message wherever render refuses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <ryk/log.h>

namespace ryk::python {

// The same steps in the same order as render (and, given a size, render-slim): load, input check,
// rate check, reset for 64-frame blocks, channel check, size, 64-frame blocks, loudness gain,
// output check. A model that does not load raises ModelError with the library's message; each
// refusal after that raises RenderError with render's message.
std::vector<float> render_samples(const std::string& model_path, const std::vector<float>& input, double file_rate,
                                  std::optional<double> size, const LogSink& log);

} // namespace ryk::python
